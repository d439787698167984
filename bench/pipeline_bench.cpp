// Segmenter and pipeline cost per 100 ms block over a long synthetic session
// of speech-like bursts and pauses (an hour; --quick: 5 minutes), with the
// page faults and resident memory of each run. The segmenter gets each
// closed segment's memory back, as the pipeline gives it once the segment is
// decoded. Targets: under 5 µs per block for the segmenter; memory flat over
// the run.
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_support.h"
#include "core/pipeline.h"

using namespace vellora;

namespace {

// Bursts of 0.5–8 s of noisy "speech" separated by 0.3–3 s pauses.
class SyntheticSpeech {
 public:
  std::vector<float> next_block() {
    if (remaining_ == 0) {
      loud_ = !loud_;
      remaining_ = loud_ ? std::uniform_int_distribution<int>(5, 80)(rng_) : std::uniform_int_distribution<int>(3, 30)(rng_);
    }
    --remaining_;
    std::vector<float> block(1600);
    std::normal_distribution<float> noise(0.0f, loud_ ? 0.08f : 0.002f);
    for (std::size_t i = 0; i < block.size(); ++i) {
      phase_ += 0.05f;
      block[i] = noise(rng_) + (loud_ ? 0.05f * std::sin(phase_) : 0.0f);
    }
    return block;
  }

 private:
  std::mt19937 rng_{42};
  bool loud_ = false;
  int remaining_ = 0;
  float phase_ = 0.0f;
};

struct InstantTranscriber {
  Result<std::string> transcribe(std::span<const float> samples) {
    return std::string(samples.size() % 7 == 0 ? "bir iki üç" : "bir iki üç dört beş altı yedi sekiz dokuz on");
  }
  std::optional<std::string> detected_language() { return std::nullopt; }
};

struct EchoCorrector {
  Result<std::string> correct(std::string_view text) { return std::string(text); }
};

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const int minutes = quick ? 5 : 60;
  const int blocks = minutes * 60 * 10;

  // Generate the audio up front, so that generation does not count. Blocks
  // come from the microphone's callback moments before they are pushed, so
  // they are warm in the cache: the bench replays a 3-minute set.
  SyntheticSpeech speech;
  std::vector<std::vector<float>> minute;
  for (int i = 0; i < 600 * 3; ++i) minute.push_back(speech.next_block());

  {
    segment::Segmenter segmenter;
    std::size_t events = 0;
    long rss_at_tenth = 0;
    const long faults_before = bench::minor_faults();
    auto start = bench::Clock::now();
    for (int i = 0; i < blocks; ++i) {
      for (auto& event : segmenter.push_block(minute[i % minute.size()])) {
        ++events;
        if (auto* closed = std::get_if<segment::Segment>(&event)) segmenter.recycle(std::move(closed->samples));
      }
      if (i == blocks / 10) rss_at_tenth = bench::current_rss_kib();
    }
    double us = bench::micros_since(start);
    const long faults = bench::minor_faults() - faults_before;
    std::printf("segmenter: %d blocks (%d min of audio), %.3f us/block (target < 5) %s, %zu events\n", blocks, minutes,
                us / blocks, us / blocks < 5.0 ? "ok" : "MISSED", events);
    std::printf("           %ld page faults; resident %ld KiB after %d min, %ld KiB after %d min\n", faults, rss_at_tenth,
                minutes / 10, bench::current_rss_kib(), minutes);
  }

  {
    pipeline::Pipeline<InstantTranscriber, EchoCorrector> p({}, {});
    std::size_t events = 0;
    long rss_at_tenth = 0;
    const long faults_before = bench::minor_faults();
    auto start = bench::Clock::now();
    for (int i = 0; i < blocks; ++i) {
      auto out = p.push_block(minute[i % minute.size()]);
      if (out) events += out->size();
      if (i == blocks / 10) rss_at_tenth = bench::current_rss_kib();
    }
    double us = bench::micros_since(start);
    const long faults = bench::minor_faults() - faults_before;
    std::printf("pipeline:  %d blocks, %.3f us/block (instant transcriber), %zu events\n", blocks, us / blocks, events);
    std::printf("           %ld page faults; resident %ld KiB after %d min, %ld KiB after %d min; peak %ld KiB\n",
                faults, rss_at_tenth, minutes / 10, bench::current_rss_kib(), minutes, bench::peak_rss_kib());
  }
  return 0;
}
