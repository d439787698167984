#include "core/segment.h"

#include <cmath>
#include <utility>

namespace vellora::segment {
namespace {

// A list of one event. Built by moving the event in: a braced list would
// copy it, and with it a closed segment's samples.
std::vector<SegmenterEvent> only(SegmenterEvent event) {
  std::vector<SegmenterEvent> events;
  events.push_back(std::move(event));
  return events;
}

}  // namespace

float block_rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  // Eight running sums, so the compiler can keep them in one vector register
  // (a single float sum is one long chain of dependent additions).
  float lanes[8] = {};
  const std::size_t n = samples.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) lanes[k] += samples[i + k] * samples[i + k];
  }
  for (; i < n; ++i) lanes[i % 8] += samples[i] * samples[i];
  float sum = 0.0f;
  for (float lane : lanes) sum += lane;
  return std::sqrt(sum / static_cast<float>(n));
}

std::size_t Segmenter::pre_roll_capacity() const {
  return static_cast<std::size_t>(pre_roll_secs * kSampleRate);
}

float Segmenter::required_silence() const {
  if (word_count == 0) return silence_cut_secs;
  if (word_count <= 2) return 1.2f;
  if (word_count < many_words) return 1.0f;
  return 0.8f;
}

std::vector<SegmenterEvent> Segmenter::push_block(std::span<const float> samples) {
  const bool loud = block_rms(samples) > rms_threshold;

  if (!in_speech) {
    // The block joins the pre-roll before the energy test, so a segment opened
    // by it ends with it.
    pre_roll.insert(pre_roll.end(), samples.begin(), samples.end());
    const std::size_t capacity = pre_roll_capacity();
    if (pre_roll.size() > capacity) {
      pre_roll.erase(pre_roll.begin(), pre_roll.end() - static_cast<std::ptrdiff_t>(capacity));
    }
    if (!loud) return {};
    in_speech = true;
    segment_samples = pre_roll;
    speech_samples = samples.size();
    silence_secs = 0.0f;
    since_tick_secs = 0.0f;
    return only(SpeechStart{});
  }

  segment_samples.insert(segment_samples.end(), samples.begin(), samples.end());
  if (loud) {
    speech_samples += samples.size();
    silence_secs = 0.0f;
  } else {
    silence_secs += block_secs;
  }
  since_tick_secs += block_secs;

  const float loud_secs = static_cast<float>(speech_samples) / kSampleRate;
  if (loud_secs >= max_segment_secs) return only(Segment{close_segment()});
  if (silence_secs >= required_silence()) {
    std::vector<float> taken = close_segment();
    if (loud_secs >= min_speech_secs) return only(Segment{std::move(taken)});
    recycle(std::move(taken));
    return only(Discard{});
  }
  if (since_tick_secs >= tick_secs) {
    since_tick_secs = 0.0f;
    return only(Tick{});
  }
  return {};
}

std::optional<std::vector<float>> Segmenter::flush() {
  if (!in_speech) return std::nullopt;
  const float loud_secs = static_cast<float>(speech_samples) / kSampleRate;
  std::vector<float> taken = close_segment();
  if (loud_secs >= min_speech_secs) return taken;
  recycle(std::move(taken));
  return std::nullopt;
}

std::vector<float> Segmenter::close_segment() {
  std::vector<float> taken = std::exchange(segment_samples, {});
  in_speech = false;
  speech_samples = 0;
  word_count = 0;
  silence_secs = 0.0f;
  return taken;
}

void Segmenter::recycle(std::vector<float> samples) {
  if (in_speech || samples.capacity() <= segment_samples.capacity()) return;
  samples.clear();
  segment_samples = std::move(samples);
}

LookAhead::LookAhead(const Segmenter& s) {
  // Every field but the two sample lists, which decide nothing while a
  // segment is open.
  copy_.rms_threshold = s.rms_threshold;
  copy_.pre_roll_secs = s.pre_roll_secs;
  copy_.block_secs = s.block_secs;
  copy_.tick_secs = s.tick_secs;
  copy_.min_speech_secs = s.min_speech_secs;
  copy_.max_segment_secs = s.max_segment_secs;
  copy_.silence_cut_secs = s.silence_cut_secs;
  copy_.many_words = s.many_words;
  copy_.in_speech = s.in_speech;
  copy_.speech_samples = s.speech_samples;
  copy_.silence_secs = s.silence_secs;
  copy_.since_tick_secs = s.since_tick_secs;
  copy_.word_count = s.word_count;
}

bool LookAhead::feed(std::span<const float> block) {
  if (closes_ || !copy_.in_speech) return closes_;
  ++fed_;
  for (const auto& event : copy_.push_block(block)) {
    if (std::holds_alternative<Tick>(event)) {
      copy_.word_count = 0;
    } else if (std::holds_alternative<Segment>(event) || std::holds_alternative<Discard>(event)) {
      closes_ = true;
    }
  }
  // The copy appends what it is fed; only the decision is wanted.
  copy_.segment_samples.clear();
  return closes_;
}

}  // namespace vellora::segment
