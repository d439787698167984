// The dictation session end to end, with the real engine on a generated
// model, the pass-through corrector and typing on the headless back-end;
// espeak-ng's speech comes from a scripted microphone.
//
// 1. Latency: from the block that closes a segment (the end of speech) being
//    delivered to the session, to the corrected text handed to typing (taken
//    at the "dictation://corrected" event, which the session emits right
//    after typing). Blocks are delivered at real-time pace, 100 ms apart, so
//    a decode that takes longer than that keeps later blocks waiting, as it
//    would with a real microphone. Median and worst over the segments.
// 2. Memory: resident memory across a long session (10 minutes of audio, an
//    utterance every 30 s), sampled every minute of audio; it must not grow
//    with the session's length. The audio is delivered faster than real
//    time, but never more than the session has taken in.
//
// --quick: the small test model, 2 segments and a 1-minute session with one
// utterance.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "core/segment.h"
#include "core/text.h"
#include "platform/backend.h"
#include "platform/headless/backend.h"
#include "platform/headless/recording_app.h"
#include "platform/keyboard.h"
#include "shell/dictation.h"
#include "support/speech.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vellora;
using audio::Block;

namespace {

// A microphone whose blocks the benchmark sends.
class Feed {
 public:
  dictation::MicrophoneOpener opener() {
    return [this](audio::BlockSender sender) -> Result<audio::Microphone> {
      std::lock_guard lock(mutex_);
      sender_.emplace(std::move(sender));
      opened_.notify_all();
      return audio::Microphone(std::make_unique<Stream>(this), "Bench Feed");
    };
  }
  void send(const Block& block) {
    std::lock_guard lock(mutex_);
    if (sender_) sender_->send(block);
  }
  // The session opens the microphone on its own thread, after start returned.
  void wait_open() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return sender_.has_value(); });
  }

 private:
  class Stream final : public audio::InputStream {
   public:
    explicit Stream(Feed* feed) : feed_(feed) {}
    ~Stream() override {
      std::lock_guard lock(feed_->mutex_);
      feed_->sender_.reset();
    }
    audio::HostResult<void> play() override { return {}; }

   private:
    Feed* feed_;
  };

  std::mutex mutex_;
  std::condition_variable opened_;
  std::optional<audio::BlockSender> sender_;
};

Block quiet() { return Block(audio::kBlockSamples, 0.0f); }

// espeak-ng's speech cut into blocks and followed by `silence_blocks` of
// silence.
std::vector<Block> spoken(const std::string& text, int silence_blocks) {
  auto samples = testing_support::speak(text);
  if (!samples) {
    fmt::print(stderr, "no speech: {:#}\n", samples.error());
    std::exit(1);
  }
  std::vector<Block> blocks;
  for (std::size_t at = 0; at < samples->size(); at += audio::kBlockSamples) {
    Block block(audio::kBlockSamples, 0.0f);
    std::copy_n(samples->begin() + static_cast<std::ptrdiff_t>(at),
                std::min(audio::kBlockSamples, samples->size() - at), block.begin());
    blocks.push_back(std::move(block));
  }
  blocks.insert(blocks.end(), static_cast<std::size_t>(silence_blocks), quiet());
  return blocks;
}

// What the session said, with the time each event arrived.
class Listener {
 public:
  explicit Listener(const platform::AppHandle& app) {
    app.listen("dictation://partial", [this](const platform::Event& e) {
      auto payload = nlohmann::json::parse(e.payload);
      std::lock_guard lock(mutex_);
      partial_words_.push_back(text::split_whitespace(payload["stable"].get<std::string>() + " " +
                                                      payload["unstable"].get<std::string>())
                                   .size());
    });
    app.listen("dictation://final", [this](const platform::Event&) {
      std::lock_guard lock(mutex_);
      ++finals_;
      cv_.notify_all();
    });
    app.listen("dictation://corrected", [this](const platform::Event&) {
      std::lock_guard lock(mutex_);
      ++corrected_;
      corrected_at_ = bench::Clock::now();
      cv_.notify_all();
    });
  }

  struct Seen {
    int finals;
    int corrected;
  };
  Seen seen() {
    std::lock_guard lock(mutex_);
    return {finals_, corrected_};
  }
  // Waits until more than `before.corrected` corrected texts arrived.
  std::optional<bench::Clock::time_point> wait_corrected(Seen before, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return corrected_ > before.corrected; })) return std::nullopt;
    return corrected_at_;
  }
  bool wait_final(Seen before, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return finals_ > before.finals; });
  }
  // The word counts of the partials since the last call, in order.
  std::vector<std::size_t> take_partial_words() {
    std::lock_guard lock(mutex_);
    return std::exchange(partial_words_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::size_t> partial_words_;
  int finals_ = 0;
  int corrected_ = 0;
  bench::Clock::time_point corrected_at_;
};

struct Session {
  platform::headless::RecordingApp recording;
  platform::AppHandle app = recording.handle();
  Feed feed;
  DictationService service;
  Listener listener{app};

  Session() : service(parts(feed.opener())) {}

  // The real engine and corrector, with this benchmark's microphone.
  static dictation::Parts parts(dictation::MicrophoneOpener microphone) {
    auto parts = dictation::Parts::real();
    parts.open_microphone = std::move(microphone);
    return parts;
  }

  // Starts dictation with `model` and waits until the microphone is open;
  // a benchmark without a session has nothing to measure.
  void start(const fs::path& model) {
    auto started = service.start(app, model, "en", std::nullopt);
    if (!started) {
      fmt::print(stderr, "start failed: {:#}\n", started.error());
      std::exit(1);
    }
    feed.wait_open();
  }
};

// The index of the block that closes a segment of these blocks, as the
// session's segmenter sees it, given the word counts of its partials.
std::optional<std::size_t> closing_block(const std::vector<Block>& blocks, const std::vector<std::size_t>& partials) {
  segment::Segmenter segmenter;
  std::size_t ticks = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    for (auto& event : segmenter.push_block(blocks[i])) {
      if (std::holds_alternative<segment::Tick>(event)) {
        segmenter.word_count = ticks < partials.size() ? partials[ticks] : 0;
        ++ticks;
      }
      if (std::holds_alternative<segment::Segment>(event)) return i;
    }
  }
  return std::nullopt;
}

void latency(const fs::path& model, const std::vector<Block>& utterance, int segments) {
  Session s;
  s.start(model);
  std::vector<double> millis;
  int dropped = 0;
  for (int n = 0; n < segments; ++n) {
    const auto before = s.listener.seen();
    std::vector<bench::Clock::time_point> sent(utterance.size());
    const auto t0 = bench::Clock::now();
    for (std::size_t i = 0; i < utterance.size(); ++i) {
      // Once the segment's text has come, the rest of its silence is not needed.
      if (s.listener.wait_corrected(before, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                t0 + i * 100ms - bench::Clock::now()))) {
        break;
      }
      sent[i] = bench::Clock::now();
      s.feed.send(utterance[i]);
    }
    auto corrected_at = s.listener.wait_corrected(before, 60s);
    auto closing = closing_block(utterance, s.listener.take_partial_words());
    if (!corrected_at || !closing) {
      ++dropped;  // no segment closed, or the filter dropped its text
      continue;
    }
    millis.push_back(std::chrono::duration<double, std::milli>(*corrected_at - sent[*closing]).count());
  }
  (void)s.service.stop(s.app);
  if (millis.empty()) {
    fmt::print("latency: no segment gave a typed text ({} dropped)\n", dropped);
    return;
  }
  fmt::print("latency, closing block to corrected text handed to typing, {} ({} segments, {} dropped):\n",
             model.filename().string(), millis.size(), dropped);
  fmt::print("  median {:.0f} ms   worst {:.0f} ms\n", bench::median(millis),
             *std::max_element(millis.begin(), millis.end()));
}

void memory(const fs::path& model, const std::vector<Block>& utterance, int minutes, int utterance_every) {
  Session s;
  s.start(model);
  const auto t0 = bench::Clock::now();
  std::vector<long> rss_by_minute;
  constexpr int kBlocksPerMinute = 600;
  int fed = 0;
  int unheard = 0;
  auto send = [&](const Block& block) {
    s.feed.send(block);
    if (++fed % kBlocksPerMinute == 0) rss_by_minute.push_back(bench::current_rss_kib());
  };
  while (fed < minutes * kBlocksPerMinute) {
    if (fed % utterance_every == 0) {
      // An utterance and the silence that closes it; then the session
      // catches up before more audio comes, so that the channel never
      // piles up.
      const auto before = s.listener.seen();
      for (const auto& block : utterance) send(block);
      if (!s.listener.wait_final(before, 60s)) ++unheard;
    } else {
      send(quiet());
      // Silence costs the session almost nothing; a short pause now and
      // then keeps the feed from outrunning it all the same.
      if (fed % 20 == 0) std::this_thread::sleep_for(1ms);
    }
  }
  (void)s.service.stop(s.app);
  const double seconds = std::chrono::duration<double>(bench::Clock::now() - t0).count();
  fmt::print("memory, a {}-minute session with {} ({:.1f} s to run):\n", minutes, model.filename().string(), seconds);
  fmt::print("  resident after minute 1: {:.1f} MiB   after minute {}: {:.1f} MiB   growth {:+.1f} MiB\n",
             rss_by_minute.front() / 1024.0, minutes, rss_by_minute.back() / 1024.0,
             (rss_by_minute.back() - rss_by_minute.front()) / 1024.0);
  std::string series;
  for (long kib : rss_by_minute) series += fmt::format(" {:.1f}", kib / 1024.0);
  fmt::print("  resident by minute (MiB):{}\n", series);
  fmt::print("  peak resident: {:.1f} MiB   ({} utterances gave no final)\n", bench::peak_rss_kib() / 1024.0, unheard);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  platform::use_backend(platform::headless::backend());
  const fs::path model = fs::path(VELLORA_BINARY_DIR) / "models" / (quick ? "ggml-test-en.bin" : "ggml-tiny-en.bin");
  // About two seconds of speech, then three of silence.
  const std::vector<Block> utterance = spoken("Please write this down for me.", 30);
  // Memory first, so that the peak is this session's own.
  memory(model, utterance, quick ? 1 : 10, quick ? 600 : 300);
  latency(model, utterance, quick ? 2 : 20);
  return 0;
}
