// Dictation latency and memory, end to end.
//
// 1. The program itself (see desktop_program.h): the hot-key starts a
//    session, espeak-ng's sentence is played into a private PulseAudio
//    server's microphone, the text is typed with XTest into a focused xterm.
//    Per utterance: from the end of speech (the end of its last loud 100 ms
//    block, as the sound server played it) to the first typed character, and
//    to the program's "final" line. The first utterance of each session is
//    spoken a second after the microphone opened and counted apart. Beside
//    them: the final decode of the same utterance in this process (2).
// 2. The session in this process with the real engine on a generated model,
//    the pass-through corrector and typing on the headless back-end;
//    espeak-ng's speech comes from a scripted microphone at real-time pace,
//    100 ms a block, so a decode longer than that keeps later blocks waiting,
//    as a real microphone would. Per segment: from the block that closes it
//    to the corrected text handed to typing (taken at "dictation://corrected",
//    emitted right after typing), beside that segment's final decode and how
//    long the close waited before that decode began (a partial decode still
//    running). The session's first segment is counted apart.
// 3. Memory: resident memory across a long session (10 minutes of audio, an
//    utterance every 30 s), sampled every minute of audio; it must not grow
//    with the session's length. The audio is delivered faster than real
//    time, but never more than the session has taken in.
//
// Targets: the close to typing within one final decode + 50 ms; memory flat.
// --quick: the small test model, fewer utterances and a 1-minute session.
// --program-only: only (1); --program PATH: another build of the program
// for (1); --trace: the program's lines in (1), with their times.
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
#include "desktop_program.h"
#include "core/segment.h"
#include "core/text.h"
#include "engine/whisper_api.h"
#include "platform/backend.h"
#include "platform/headless/backend.h"
#include "platform/headless/recording_app.h"
#include "platform/keyboard.h"
#include "shell/dictation.h"
#include "support/pulse_server.h"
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

// whisper.cpp as the engine calls it, with the time of every decode.
class TimedWhisper final : public whisper_api::Api {
 public:
  struct Decode {
    bench::Clock::time_point begun;
    bench::Clock::time_point ended;
    bool finished;  // false: failed or abandoned midway
  };
  std::vector<Decode> decodes() const {
    std::lock_guard lock(mutex_);
    return decodes_;
  }

  whisper_context* init_from_file_with_params_no_state(const char* path, whisper_context_params params) override {
    return real_.init_from_file_with_params_no_state(path, params);
  }
  whisper_state* init_state(whisper_context* ctx) override { return real_.init_state(ctx); }
  whisper_full_params full_default_params(whisper_sampling_strategy strategy) override {
    return real_.full_default_params(strategy);
  }
  int full_with_state(whisper_context* ctx, whisper_state* state, whisper_full_params params, const float* samples,
                      int n_samples) override {
    const auto begun = bench::Clock::now();
    const int code = real_.full_with_state(ctx, state, params, samples, n_samples);
    std::lock_guard lock(mutex_);
    decodes_.push_back({begun, bench::Clock::now(), code == 0});
    return code;
  }
  int full_n_segments_from_state(whisper_state* state) override { return real_.full_n_segments_from_state(state); }
  const char* full_get_segment_text_from_state(whisper_state* state, int segment) override {
    return real_.full_get_segment_text_from_state(state, segment);
  }
  int full_lang_id_from_state(whisper_state* state) override { return real_.full_lang_id_from_state(state); }
  const char* lang_str(int id) override { return real_.lang_str(id); }
  void free_state(whisper_state* state) override { real_.free_state(state); }
  void free(whisper_context* ctx) override { real_.free(ctx); }

 private:
  whisper_api::Api& real_ = whisper_api::library();
  mutable std::mutex mutex_;
  std::vector<Decode> decodes_;
};

double ms_between(bench::Clock::time_point from, bench::Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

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
  TimedWhisper whisper;
  DictationService service;
  Listener listener{app};

  Session() : service(parts(feed.opener(), whisper)) {}

  // The real engine (timed) and corrector, with this benchmark's microphone.
  static dictation::Parts parts(dictation::MicrophoneOpener microphone, TimedWhisper& whisper) {
    auto parts = dictation::Parts::real();
    parts.load_engine = [&whisper](const fs::path& model, std::string_view language) {
      return WhisperEngine::load(model, language, whisper);
    };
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
      // A tick the session gave up gave no partial and left the count as it
      // was; it is given up only for a close already waiting, so such ticks
      // come last, after every tick that gave a partial. (The generated
      // models give no blank partial for speech.)
      if (std::holds_alternative<segment::Tick>(event)) {
        if (ticks < partials.size()) segmenter.word_count = partials[ticks];
        ++ticks;
      }
      if (std::holds_alternative<segment::Segment>(event)) return i;
    }
  }
  return std::nullopt;
}

// One segment of the in-process session.
struct SegmentTimes {
  double to_typing_ms;    // the closing block delivered -> the corrected text handed to typing
  double decode_ms;       // its final decode
  double waited_ms;       // the closing block delivered -> that decode began
  bool abandoned_partial; // a partial decode was given up for it
};

void print_row(const char* what, const std::vector<SegmentTimes>& rows, bool worst) {
  if (rows.empty()) return;
  auto pick = [&](auto field) {
    std::vector<double> v;
    for (const auto& r : rows) v.push_back(field(r));
    return worst ? *std::max_element(v.begin(), v.end()) : bench::median(v);
  };
  int abandoned = 0;
  for (const auto& r : rows) abandoned += r.abandoned_partial ? 1 : 0;
  fmt::print("  {:<16} {:>13.0f} {:>12.0f} {:>16.0f} {:>13.0f}   {} of {}\n", what,
             pick([](const SegmentTimes& r) { return r.to_typing_ms; }),
             pick([](const SegmentTimes& r) { return r.decode_ms; }),
             pick([](const SegmentTimes& r) { return r.waited_ms; }),
             pick([](const SegmentTimes& r) { return r.to_typing_ms - r.decode_ms; }), abandoned, rows.size());
}

// Returns the median final decode, or none when no segment was typed.
std::optional<double> latency(const fs::path& model, const std::vector<Block>& utterance, int segments,
                              const char* label) {
  Session s;
  s.start(model);
  std::vector<SegmentTimes> times;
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
    const auto closed_at = sent[*closing];
    // The segment's final decode: the last one that ended before its text
    // was handed over. Any decode cut short after the close was a partial
    // given up for it.
    const auto decodes = s.whisper.decodes();
    const TimedWhisper::Decode* final_decode = nullptr;
    bool abandoned = false;
    for (const auto& d : decodes) {
      if (d.ended <= *corrected_at && d.finished) final_decode = &d;
      if (!d.finished && d.ended >= closed_at && d.ended <= *corrected_at) abandoned = true;
    }
    if (!final_decode) {
      ++dropped;
      continue;
    }
    times.push_back({ms_between(closed_at, *corrected_at), ms_between(final_decode->begun, final_decode->ended),
                     ms_between(closed_at, final_decode->begun), abandoned});
  }
  (void)s.service.stop(s.app);
  if (times.empty()) {
    fmt::print("in this process: no segment gave a typed text ({} dropped)\n", dropped);
    return std::nullopt;
  }
  fmt::print("in this process, {}, the {} sentence ({} segments, {} dropped), ms:\n", model.filename().string(), label,
             times.size(), dropped);
  fmt::print("  {:<16} {:>13} {:>12} {:>16} {:>13}   {}\n", "", "close->typing", "final decode", "waited before it",
             "beyond decode", "partial decode cut");
  print_row("first segment", {times.front()}, false);
  const std::vector<SegmentTimes> rest(times.begin() + 1, times.end());
  print_row("others, median", rest, false);
  print_row("others, worst", rest, true);
  fmt::print("  target: close->typing within the final decode + 50 ms\n");
  std::vector<double> decodes;
  for (const auto& t : times) decodes.push_back(t.decode_ms);
  return bench::median(decodes);
}

// The sentence as 16 kHz samples, and where its speech ends: the end of its
// last loud 100 ms block, in seconds from its start.
struct Sentence {
  std::vector<float> samples;
  double speech_end_secs;
  double length_secs;
};

Sentence sentence_of(const std::string& text) {
  auto samples = testing_support::speak(text);
  if (!samples) {
    fmt::print(stderr, "no speech: {:#}\n", samples.error());
    std::exit(1);
  }
  Sentence s{std::move(*samples), 0.0, 0.0};
  const segment::Segmenter rule;
  for (std::size_t at = 0; at < s.samples.size(); at += audio::kBlockSamples) {
    const std::size_t n = std::min(audio::kBlockSamples, s.samples.size() - at);
    if (segment::block_rms(std::span<const float>(s.samples).subspan(at, n)) > rule.rms_threshold) {
      s.speech_end_secs = static_cast<double>(at + n) / 16000.0;
    }
  }
  s.length_secs = static_cast<double>(s.samples.size()) / 16000.0;
  return s;
}

// One utterance in the program: end of speech to the first typed character
// and to the "final" line; none when nothing was typed.
struct Spoken {
  double to_typed_ms;
  double to_final_line_ms;
};

// With `trace`, the program's lines are printed with their times.
std::optional<Spoken> speak_into(bench::DesktopProgram& program, const fs::path& wav, const Sentence& sentence,
                                 bool trace) {
  const std::size_t typed_before = program.target().text().size();
  auto player = program.pulse().start_play(wav);
  // paplay ends once the server has played the whole file.
  while (true) {
    auto ended = player.try_wait();
    if (!ended || *ended) break;
    std::this_thread::sleep_for(1ms);
  }
  const auto played_at = bench::Clock::now();
  const auto speech_end = played_at - std::chrono::duration_cast<bench::Clock::duration>(
                                          std::chrono::duration<double>(sentence.length_secs - sentence.speech_end_secs));
  std::optional<bench::Clock::time_point> typed_at, final_at;
  const auto deadline = played_at + 120s;
  bool done = false;
  while (!done && bench::Clock::now() < deadline) {
    const auto now = bench::Clock::now();
    if (!typed_at && program.target().text().size() > typed_before) typed_at = now;
    for (const auto& line : program.new_lines()) {
      if (trace) fmt::print("    {:+7.0f} ms  {}\n", ms_between(speech_end, now), line.substr(0, 70));
      if (line.starts_with("[dictation] final: ") && !final_at) final_at = now;
      if (line.starts_with("[inject] ") || line.starts_with("[dictation] halüsinasyon")) done = true;
    }
    std::this_thread::sleep_for(1ms);
  }
  // The typing may still be on its way when its line came.
  for (int i = 0; i < 1000 && !typed_at; ++i) {
    if (program.target().text().size() > typed_before) typed_at = bench::Clock::now();
    std::this_thread::sleep_for(1ms);
  }
  if (trace && typed_at) fmt::print("    {:+7.0f} ms  (the first character typed)\n", ms_between(speech_end, *typed_at));
  if (!typed_at || !final_at) return std::nullopt;
  return Spoken{ms_between(speech_end, *typed_at), ms_between(speech_end, *final_at)};
}

// A sentence to dictate, by its length.
struct Text {
  const char* label;
  std::string words;
};
const Text kShort{"short", "Please write this down for me."};
const Text kLong{"long", "Please write this down for me, and send a copy to everyone on the team before noon."};

// Sessions of `per_session` utterances, short and long in turn; `decode_ms`:
// the final decode of each text in this process.
void real_program(const fs::path& program_path, const fs::path& model, int sessions, int per_session,
                  const std::vector<std::optional<double>>& decode_ms, bool trace) {
  const std::vector<Text> texts{kShort, kLong};
  std::vector<Sentence> sentences;
  for (const auto& t : texts) sentences.push_back(sentence_of(t.words));
  auto program = bench::DesktopProgram::start(program_path, model);
  std::vector<fs::path> wavs;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    wavs.push_back(program->home() / fmt::format("sentence-{}.wav", i));
    program->pulse().speak(texts[i].words, wavs.back());
  }
  // A session then hears each sentence whole, the first one included.
  program->pulse().keep_monitor_live();
  std::vector<Spoken> first;
  std::vector<std::vector<Spoken>> later(texts.size());
  int untyped = 0;
  for (int session = 0; session < sessions; ++session) {
    program->start_dictation();
    std::this_thread::sleep_for(1s);  // a person starts speaking about then
    for (int n = 0; n < per_session; ++n) {
      const std::size_t which = static_cast<std::size_t>(n) % texts.size();
      if (trace) fmt::print("  session {}, utterance {} ({}):\n", session + 1, n + 1, texts[which].label);
      auto spoken = speak_into(*program, wavs[which], sentences[which], trace);
      if (!spoken) {
        ++untyped;
      } else {
        (n == 0 ? first : later[which]).push_back(*spoken);
      }
      std::this_thread::sleep_for(1500ms);
    }
    program->stop_dictation();
  }
  program.reset();

  auto row = [](const std::string& what, const std::vector<Spoken>& v, std::optional<double> decode) {
    if (v.empty()) return;
    std::vector<double> typed, final_line;
    for (const auto& s : v) {
      typed.push_back(s.to_typed_ms);
      final_line.push_back(s.to_final_line_ms);
    }
    fmt::print("  {:<26} {:>8.0f} {:>8.0f} {:>8.0f} {:>11.0f} {:>14}   {}\n", what, bench::median(typed),
               *std::min_element(typed.begin(), typed.end()), *std::max_element(typed.begin(), typed.end()),
               bench::median(final_line), decode ? fmt::format("{:.0f}", *decode) : "-", v.size());
  };
  fmt::print("the program, {} ({} sessions of {} utterances, {} not typed), ms from the end of speech:\n",
             model.filename().string(), sessions, per_session, untyped);
  fmt::print("  {:<26} {:>8} {:>8} {:>8} {:>11} {:>14}   {}\n", "", "typed", "lowest", "highest", "final line",
             "final decode*", "n");
  row(fmt::format("first of a session, {}", texts[0].label), first, decode_ms[0]);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    row(fmt::format("later ones, {}", texts[i].label), later[i], decode_ms[i]);
  }
  fmt::print("  * the same sentence's final decode in this process (median); the segmenter closes after 0.8-1.8 s\n"
             "    of silence, by the words of the partials, and that wait is included in the program's times\n");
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
  bool program_only = false, trace = false;
  for (int i = 1; i < argc; ++i) {
    program_only = program_only || std::string_view(argv[i]) == "--program-only";
    trace = trace || std::string_view(argv[i]) == "--trace";
  }
  platform::use_backend(platform::headless::backend());
  const fs::path model = fs::path(VELLORA_BINARY_DIR) / "models" / (quick ? "ggml-test-en.bin" : "ggml-tiny-en.bin");
  std::vector<std::optional<double>> decode_ms;
  if (!program_only) {
    // Each sentence, then three seconds of silence.
    const std::vector<Block> short_utterance = spoken(kShort.words, 30);
    const std::vector<Block> long_utterance = spoken(kLong.words, 30);
    // Memory first, so that the peak is this session's own.
    memory(model, short_utterance, quick ? 1 : 10, quick ? 600 : 300);
    decode_ms.push_back(latency(model, short_utterance, quick ? 2 : 12, kShort.label));
    decode_ms.push_back(latency(model, long_utterance, quick ? 2 : 12, kLong.label));
  } else {
    decode_ms.assign(2, std::nullopt);
  }
  real_program(bench::DesktopProgram::program_path(argc, argv), model, quick ? 1 : 3, quick ? 2 : 4, decode_ms, trace);
  return 0;
}
