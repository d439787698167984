// Scripted parts for the dictation service and session tests: a whisper.cpp
// whose decodes give scripted texts, a microphone whose blocks the test
// sends, audio blocks that the segmenter hears as speech or silence, and
// waiting for recorded events.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/microphone.h"
#include "engine/whisper_engine.h"
#include "platform/app.h"
#include "platform/headless/recording_app.h"
#include "shell/dictation.h"
#include "support/wait.h"

namespace vellora::testing_support {

using namespace std::chrono_literals;

// A whisper.cpp whose decodes answer scripted texts, in order; a decode
// beyond the script answers nothing (a blank text). Every load gives a
// context of its own, so tests can tell engines apart and see which ones
// are alive. Thread-safe: sessions decode on their own threads.
class ScriptedWhisper final : public whisper_api::Api {
 public:
  struct Decode {
    int code = 0;  // whisper_full_with_state's answer; not 0 fails the decode
    std::string text;
  };

  void say(std::string text) { queue(Decode{0, std::move(text)}); }
  // What decodes beyond the script answer (blank at first).
  void say_by_default(std::string text) {
    std::lock_guard lock(mutex_);
    default_text_ = std::move(text);
  }
  void fail_decode(int code) { queue(Decode{code, {}}); }

  // Runs `action` inside the n-th decode (1 for the first) once it has
  // computed its answer: audio that arrives as that decode ends. With
  // `ask_abort`, the decode then asks its abort callback, as whisper.cpp
  // does while it computes, and gives up when told to.
  void after_decode(int n, std::function<void()> action, bool ask_abort = false) {
    std::lock_guard lock(mutex_);
    after_[n].push_back({std::move(action), ask_abort});
  }
  void queue(Decode decode) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(decode));
  }

  // Makes loads fail as whisper.cpp does for a file it cannot read.
  void fail_loads(bool fail) {
    std::lock_guard lock(mutex_);
    fail_loads_ = fail;
  }
  // Makes loads of a file that does not exist fail, as whisper.cpp does.
  void fail_missing_files(bool fail) {
    std::lock_guard lock(mutex_);
    fail_missing_ = fail;
  }

  // Makes every load wait until release_loads(); `loading()` tells when a
  // load is waiting.
  void hold_loads() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release_loads() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  bool wait_loading(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return waiting_loads_ > 0; });
  }

  int loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
  }
  int decodes() const {
    std::lock_guard lock(mutex_);
    return decodes_;
  }
  // The numbers (1 for the first load, …) of the engines not yet freed.
  std::set<int> alive() const {
    std::lock_guard lock(mutex_);
    return alive_;
  }
  // The files the engines not yet freed were loaded from.
  std::multiset<std::string> alive_files() const {
    std::lock_guard lock(mutex_);
    std::multiset<std::string> files;
    for (int n : alive_) files.insert(files_.at(n));
    return files;
  }
  bool wait_decodes(int n, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return decodes_ >= n; });
  }

  whisper_context* init_from_file_with_params_no_state(const char* path, whisper_context_params) override {
    std::unique_lock lock(mutex_);
    ++waiting_loads_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    --waiting_loads_;
    if (fail_loads_) return nullptr;
    std::error_code ec;
    if (fail_missing_ && !std::filesystem::is_regular_file(path, ec)) return nullptr;
    const int n = ++loads_;
    alive_.insert(n);
    files_[n] = path;
    return reinterpret_cast<whisper_context*>(static_cast<std::uintptr_t>(n) * 16);
  }
  whisper_state* init_state(whisper_context* ctx) override {
    return reinterpret_cast<whisper_state*>(reinterpret_cast<std::uintptr_t>(ctx) + 8);
  }
  whisper_full_params full_default_params(whisper_sampling_strategy strategy) override {
    return whisper_full_default_params(strategy);
  }
  int full_with_state(whisper_context*, whisper_state* state, whisper_full_params params, const float*,
                      int) override {
    std::vector<After> actions;
    Decode decode{0, default_text_};
    {
      std::lock_guard lock(mutex_);
      if (!script_.empty()) {
        decode = std::move(script_.front());
        script_.pop_front();
      }
      if (auto found = after_.find(decodes_ + 1); found != after_.end()) {
        actions = std::move(found->second);
        after_.erase(found);
      }
    }
    bool ask_abort = false;
    for (auto& after : actions) {
      after.action();
      ask_abort = ask_abort || after.ask_abort;
    }
    // whisper.cpp's answer for a computation it was told to stop.
    if (ask_abort && params.abort_callback && params.abort_callback(params.abort_callback_user_data)) decode = {-6, {}};
    std::lock_guard lock(mutex_);
    ++decodes_;
    cv_.notify_all();
    texts_[state] = decode.text;
    return decode.code;
  }
  int full_n_segments_from_state(whisper_state*) override { return 1; }
  const char* full_get_segment_text_from_state(whisper_state* state, int) override {
    std::lock_guard lock(mutex_);
    return texts_[state].c_str();
  }
  int full_lang_id_from_state(whisper_state*) override { return 0; }
  const char* lang_str(int) override { return "en"; }
  void free_state(whisper_state*) override {}
  void free(whisper_context* ctx) override {
    std::lock_guard lock(mutex_);
    alive_.erase(static_cast<int>(reinterpret_cast<std::uintptr_t>(ctx) / 16));
  }

 private:
  struct After {
    std::function<void()> action;
    bool ask_abort;
  };

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Decode> script_;
  std::map<int, std::vector<After>> after_;  // by decode number
  std::map<whisper_state*, std::string> texts_;
  std::string default_text_;
  std::set<int> alive_;
  std::map<int, std::string> files_;  // by load number
  int loads_ = 0;
  int decodes_ = 0;
  int waiting_loads_ = 0;
  bool hold_ = false;
  bool fail_loads_ = false;
  bool fail_missing_ = false;
};

// A microphone whose blocks the test sends. Blocks queued before the
// session opens it are sent at the opening.
class ScriptedMicrophone {
 public:
  static constexpr const char* kName = "Scripted Mic";

  ScriptedMicrophone() : state_(std::make_shared<State>()) {}

  dictation::MicrophoneOpener opener() const {
    return [state = state_](audio::BlockSender sender) -> Result<audio::Microphone> {
      std::function<void()> on_open;
      {
        std::lock_guard lock(state->mutex);
        ++state->opens;
        if (state->open_error) return fail(*state->open_error);
        on_open = state->on_open;
      }
      if (on_open) on_open();
      std::lock_guard lock(state->mutex);
      state->sender.emplace(std::move(sender));
      for (auto& block : state->queued) state->sender->send(std::move(block));
      state->queued.clear();
      for (const auto& block : state->every_open) state->sender->send(block);
      ++state->live;
      ++state->serial;
      state->most_live = std::max(state->most_live, state->live);
      state->cv.notify_all();
      return audio::Microphone(std::make_unique<Stream>(state, state->serial), kName);
    };
  }

  void fail_open(Error error) {
    std::lock_guard lock(state_->mutex);
    state_->open_error = std::move(error);
  }
  // Runs at every opening, before the microphone exists (may panic).
  void on_open(std::function<void()> action) {
    std::lock_guard lock(state_->mutex);
    state_->on_open = std::move(action);
  }

  void send(const std::vector<audio::Block>& blocks) {
    std::lock_guard lock(state_->mutex);
    for (const auto& block : blocks) {
      if (state_->sender) {
        state_->sender->send(block);
      } else {
        state_->queued.push_back(block);
      }
    }
  }

  // Blocks sent at every opening.
  void send_at_every_open(std::vector<audio::Block> blocks) {
    std::lock_guard lock(state_->mutex);
    state_->every_open = std::move(blocks);
  }

  // Forgets the opening failure, the opening action, the queued blocks, the
  // count of openings and the most streams once open at once.
  void reset() {
    std::lock_guard lock(state_->mutex);
    state_->open_error.reset();
    state_->on_open = nullptr;
    state_->queued.clear();
    state_->opens = 0;
    state_->most_live = state_->live;
  }

  // The capture side goes away: the session's channel closes.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->sender.reset();
  }

  int opens() const {
    std::lock_guard lock(state_->mutex);
    return state_->opens;
  }
  // Streams open now, and the most that were ever open at once.
  int live() const {
    std::lock_guard lock(state_->mutex);
    return state_->live;
  }
  int most_live() const {
    std::lock_guard lock(state_->mutex);
    return state_->most_live;
  }
  bool is_open() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender.has_value();
  }
  bool wait_open(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, limit, [&] { return state_->sender.has_value(); });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<audio::BlockSender> sender;
    std::vector<audio::Block> queued;
    std::vector<audio::Block> every_open;
    std::optional<Error> open_error;
    std::function<void()> on_open;
    int opens = 0;
    int serial = 0;  // of the newest stream; never reset
    int live = 0;
    int most_live = 0;
  };

  class Stream final : public audio::InputStream {
   public:
    Stream(std::shared_ptr<State> state, int number) : state_(std::move(state)), number_(number) {}
    ~Stream() override {
      std::lock_guard lock(state_->mutex);
      --state_->live;
      // A real stream lets go of its callback, and of the sender in it; the
      // test sends to the newest stream only.
      if (number_ == state_->serial) state_->sender.reset();
    }
    audio::HostResult<void> play() override { return {}; }

   private:
    std::shared_ptr<State> state_;
    int number_;  // its serial
  };

  std::shared_ptr<State> state_;
};

// The session's clock: the steady clock until the test stops time; from
// then on it moves only when the test moves it. The session reads it at the
// start of every pass of its loop, so counting the reads tells when a pass
// has seen a move.
class SessionClock {
 public:
  dictation::Clock clock() const {
    return [state = state_] {
      std::lock_guard lock(state->mutex);
      ++state->reads;
      state->read.notify_all();
      return state->stopped_at.value_or(std::chrono::steady_clock::now());
    };
  }

  void stop_time() {
    std::lock_guard lock(state_->mutex);
    state_->stopped_at = std::chrono::steady_clock::now();
  }
  void advance(std::chrono::steady_clock::duration by) {
    std::lock_guard lock(state_->mutex);
    *state_->stopped_at += by;
  }

  // Waits until a whole pass of the session's loop began and ended after
  // this call: two more reads.
  bool wait_pass(std::chrono::milliseconds limit = 10s) const {
    std::unique_lock lock(state_->mutex);
    const std::uint64_t wanted = state_->reads + 2;
    return state_->read.wait_for(lock, limit, [&] { return state_->reads >= wanted; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable read;
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
    std::uint64_t reads = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// 100 ms of sound the segmenter hears as speech, and of silence.
inline audio::Block loud() { return audio::Block(audio::kBlockSamples, 0.1f); }
inline audio::Block quiet() { return audio::Block(audio::kBlockSamples, 0.0f); }

inline std::vector<audio::Block> blocks(int loud_blocks, int quiet_blocks) {
  std::vector<audio::Block> out(static_cast<std::size_t>(loud_blocks), loud());
  out.insert(out.end(), static_cast<std::size_t>(quiet_blocks), quiet());
  return out;
}

// Half a second of speech and two seconds of silence: the segmenter asks
// for one partial (at the 16th block) and then closes the segment, so the
// utterance takes two decodes, the partial's and the final's.
inline std::vector<audio::Block> utterance() { return blocks(5, 20); }

// `count` utterances as a microphone delivers them to a session whose
// decodes are quick: the blocks up to each partial's tick, and the silence
// that closes the utterance (with the next utterance's opening) only as the
// partial's decode ends. Sent at once, the closing silence would already
// wait behind the tick, and the session would skip the partial for the
// final. Then `after`, once the last utterance is whole. Counts on each
// utterance taking exactly its two decodes.
inline void send_utterances(ScriptedMicrophone& mic, ScriptedWhisper& whisper, int count = 1,
                            std::vector<audio::Block> after = {}) {
  const auto opening = blocks(5, 11);  // the 16th block ticks
  const auto closing = blocks(0, 9);
  const int first_partial = whisper.decodes() + 1;
  for (int i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    whisper.after_decode(first_partial + 2 * i, [&mic, opening, closing, after, last] {
      mic.send(closing);
      mic.send(last ? after : opening);
    });
  }
  mic.send(opening);  // last: a running session may decode at once
}

// An event as (name, payload JSON text).
using Ev = std::pair<std::string, std::string>;

inline Ev ev(const std::string& name, const nlohmann::json& payload) { return {name, payload.dump()}; }
inline Ev status(const char* state) { return ev("dictation://status", state); }

inline std::vector<Ev> events_of(const platform::headless::RecordingApp& app) {
  std::vector<Ev> out;
  for (const auto& e : app.events()) out.emplace_back(e.name, e.payload);
  return out;
}

inline std::size_t count_of(const platform::headless::RecordingApp& app, const Ev& wanted) {
  std::size_t n = 0;
  for (const auto& e : events_of(app)) n += e == wanted ? 1 : 0;
  return n;
}

// Waits until `wanted` has been emitted `times` times.
inline bool wait_event(const platform::headless::RecordingApp& app, const Ev& wanted, std::size_t times = 1,
                       std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (count_of(app, wanted) < times) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace vellora::testing_support
