// Collects the panics reported while it lives, in place of the panic hook,
// and puts the previous hook back when it goes, also when an assertion ends
// the test early.
//
//   PanicRecorder recorder;
//   spawn_thread("worker", [] { panic("boom"); }).join();
//   ASSERT_TRUE(recorder.wait_for(1));
//   EXPECT_EQ(recorder.panics()[0].message, "boom");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/panic.h"

namespace vellora::testing_support {

class PanicRecorder {
 public:
  // `also` runs for every panic as it is recorded, on the panicking thread.
  explicit PanicRecorder(std::function<void(const PanicInfo&)> also = {})
      : state_(std::make_shared<State>()), previous_(take_panic_hook()) {
    state_->also = std::move(also);
    // The hook holds the state, not the recorder: a thread that copied the
    // hook just before the recorder went still finds it.
    set_panic_hook([state = state_](const PanicInfo& info) {
      std::lock_guard lock(state->mutex);
      if (state->also) state->also(info);
      state->panics.push_back(info);
      state->changed.notify_all();
    });
  }
  ~PanicRecorder() { set_panic_hook(std::move(previous_)); }
  PanicRecorder(const PanicRecorder&) = delete;
  PanicRecorder& operator=(const PanicRecorder&) = delete;

  std::vector<PanicInfo> panics() const {
    std::lock_guard lock(state_->mutex);
    return state_->panics;
  }

  void clear() {
    std::lock_guard lock(state_->mutex);
    state_->panics.clear();
  }

  // Waits up to `limit` until at least `count` panics have been recorded.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->panics.size() >= count; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PanicInfo> panics;
    std::function<void(const PanicInfo&)> also;
  };

  std::shared_ptr<State> state_;
  PanicHook previous_;
};

}  // namespace vellora::testing_support
