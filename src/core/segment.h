// Energy-based segmentation of 16 kHz mono audio into utterances.
//
// The segmenter is fed one block (normally 1600 samples, 100 ms) at a time.
// A loud block opens a segment (with up to 0.3 s of pre-roll before it);
// while the segment is open it asks for a partial transcription every 1.5 s
// of segment time, and it closes the segment after a pause whose required
// length shrinks as the recogniser reports more words, or after 10 s of loud
// audio. All times are counted per block in 32-bit float, by repeated
// addition of `block_secs`, so the block counts at which things happen are
// those of float arithmetic (a close with no words after 18 quiet blocks).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace vellora::segment {

inline constexpr float kSampleRate = 16000.0f;

struct SpeechStart {
  bool operator==(const SpeechStart&) const = default;
};
struct Tick {
  bool operator==(const Tick&) const = default;
};
struct Segment {
  std::vector<float> samples;
  bool operator==(const Segment&) const = default;
};
struct Discard {
  bool operator==(const Discard&) const = default;
};
using SegmenterEvent = std::variant<SpeechStart, Tick, Segment, Discard>;

struct Segmenter {
  std::vector<float> segment_samples;  // pre-roll at the speech start, then every later block
  std::vector<float> pre_roll;         // latest samples seen while idle, at most the pre-roll capacity

  float rms_threshold = 0.012f;
  float pre_roll_secs = 0.3f;
  float block_secs = 0.1f;
  float tick_secs = 1.5f;
  float min_speech_secs = 0.5f;
  float max_segment_secs = 10.0f;
  float silence_cut_secs = 1.8f;
  std::size_t many_words = 10;

  bool in_speech = false;
  std::size_t speech_samples = 0;
  float silence_secs = 0.0f;
  float since_tick_secs = 0.0f;
  std::size_t word_count = 0;  // written by the pipeline after each partial

  // Returns at most one event.
  std::vector<SegmenterEvent> push_block(std::span<const float> samples);

  // Closes an open segment at the end of a session; the samples when it held
  // enough loud time, none otherwise.
  std::optional<std::vector<float>> flush();

  // Pre-roll capacity in samples (4800 with the standard values).
  std::size_t pre_roll_capacity() const;
  // Silence that closes the open segment at its current word count.
  float required_silence() const;

  // Takes back the samples of a closed segment once their owner is done
  // with them: the next segment is built in their memory. Without it every
  // segment would grow a new buffer and free it again. Kept only while no
  // segment is open, and only when larger than what it has.
  void recycle(std::vector<float> samples);

 private:
  // Takes the open segment's samples and returns to waiting for speech.
  std::vector<float> close_segment();
};

// Whether the blocks that wait behind the one being handled will close the
// open segment, whatever the decodes in between say: a copy of the
// segmenter (without its samples) fed those blocks ahead of the real one.
// Up to the first tick among them it keeps the word count the segmenter has
// now (the count stays so when the decode in progress is given up); from a
// tick on it counts no words, which asks for the longest silence, since
// that tick's decode may say anything. A close it finds is certain: more
// words only close sooner.
//
//   LookAhead ahead(segmenter);
//   for (auto& block : waiting) if (ahead.feed(block)) break;   // closes
class LookAhead {
 public:
  // `segmenter` has a segment open; with none, nothing closes.
  explicit LookAhead(const Segmenter& segmenter);

  // Feeds the next waiting block; true once the blocks fed close the
  // segment (further blocks then change nothing).
  bool feed(std::span<const float> block);
  bool closes() const { return closes_; }
  // Blocks fed before the close was found, the closing one included.
  std::size_t fed() const { return fed_; }

 private:
  Segmenter copy_;
  bool closes_ = false;
  std::size_t fed_ = 0;
};

// Root mean square of a block in 32-bit float; 0 for an empty block.
float block_rms(std::span<const float> samples);

}  // namespace vellora::segment
