#include "audio/server_input_probe.h"

#include <pulse/pulseaudio.h>

#include <mutex>
#include <optional>

namespace vellora::audio {
namespace {

using Clock = std::chrono::steady_clock;

// The connection runs on a loop that only the asking thread drives, while
// it asks: no thread of its own, no hop between threads for an answer.
class Probe {
 public:
  ServerInput ask() {
    std::lock_guard lock(mutex_);
    const auto deadline = Clock::now() + kProbeWait;
    take_in_what_arrived();  // the server's news, late answers, a hang-up
    if (context_ != nullptr && !good()) reset();  // the server hung up: ask a new one

    bool own_work = false;
    if (context_ == nullptr) {
      if (!connect()) return ServerInput::NoServer;
      own_work = true;
    }
    if (state() != PA_CONTEXT_READY) {
      if (own_work) run_until([&] { return state() == PA_CONTEXT_READY || !good(); }, deadline);
      if (!good()) {
        reset();
        return ServerInput::NoServer;
      }
      if (state() != PA_CONTEXT_READY) return ServerInput::Absent;  // still shaking hands
    }
    if (!subscribed_) subscribe();

    // Asked again only when the server said its sources or its default
    // changed (or nothing was asked yet on this connection).
    if (changed_ && query_ == nullptr) {
      changed_ = false;
      answer_ = {};
      query_ = pa_context_get_source_info_by_name(context_, "@DEFAULT_SOURCE@", on_source, this);
      if (query_ == nullptr) {
        reset();
        return ServerInput::NoServer;
      }
      own_work = true;
    }
    if (query_ != nullptr && own_work) run_until([&] { return answer_.done || !good(); }, deadline);
    if (query_ != nullptr && answer_.done) {
      last_ = answer_.found;
      pa_operation_unref(query_);
      query_ = nullptr;
    } else if (!good()) {
      reset();
      return ServerInput::NoServer;
    }
    return last_.value_or(false) ? ServerInput::Present : ServerInput::Absent;
  }

 private:
  struct Answer {
    bool done = false;
    bool found = false;
  };

  static void on_source(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* probe = static_cast<Probe*>(self);
    if (info != nullptr) probe->answer_.found = true;
    if (eol != 0) probe->answer_.done = true;  // also the end of a failed lookup: no default source
  }

  static void on_change(pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
    static_cast<Probe*>(self)->changed_ = true;
  }

  // From now on the server tells of every source that comes, goes or
  // changes, and of a new default.
  void subscribe() {
    pa_context_set_subscribe_callback(context_, on_change, this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* operation = pa_context_subscribe(context_, mask, nullptr, nullptr)) pa_operation_unref(operation);
    subscribed_ = true;
    changed_ = true;
  }

  pa_context_state_t state() const { return pa_context_get_state(context_); }
  bool good() const { return PA_CONTEXT_IS_GOOD(state()) != 0; }

  bool connect() {
    if (loop_ == nullptr) loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return false;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Vellora");
    if (context_ == nullptr) return false;
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      reset();
      return false;
    }
    return true;
  }

  void reset() {
    if (query_ != nullptr) {
      pa_operation_cancel(query_);
      pa_operation_unref(query_);
      query_ = nullptr;
    }
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    last_.reset();
    subscribed_ = false;
    take_in_what_arrived();  // lets the loop drop what the old connection left
  }

  // Handles whatever is ready now, without waiting.
  void take_in_what_arrived() {
    if (loop_ == nullptr) return;
    for (int rounds = 0; rounds < 16 && pa_mainloop_iterate(loop_, 0, nullptr) > 0; ++rounds) {
    }
  }

  template <class Done>
  void run_until(Done done, Clock::time_point deadline) {
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) return;
      if (pa_mainloop_prepare(loop_, static_cast<int>(left)) < 0 || pa_mainloop_poll(loop_) < 0 ||
          pa_mainloop_dispatch(loop_) < 0) {
        return;
      }
    }
  }

  std::mutex mutex_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_operation* query_ = nullptr;  // the question on its way
  Answer answer_;
  std::optional<bool> last_;  // the server's last answer on this connection
  bool subscribed_ = false;
  bool changed_ = false;  // since the last question
};

}  // namespace

ServerInput sound_server_input() {
  // Never destroyed: the process may end while another thread asks.
  static auto* probe = new Probe;
  return probe->ask();
}

}  // namespace vellora::audio
