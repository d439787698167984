// The event loop's task queue, shared by the back-ends: any thread posts, the
// event-loop thread drains. `run_sync` runs a task there and waits for it,
// inline when called on the event-loop thread itself, so a change requested
// from a handler never waits for itself.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/error.h"

namespace vellora::platform {

class LoopQueue {
 public:
  // `wake` is called (without the queue's lock) when a task arrives in an
  // empty queue, so the loop knows to drain.
  explicit LoopQueue(std::function<void()> wake);

  // The calling thread becomes the event-loop thread.
  void bind_to_current_thread();
  // No thread is the event-loop thread any more (the loop thread has ended;
  // its id may be given to a new thread).
  void unbind();
  bool on_loop_thread() const;

  // False when the queue is closed; the task is then dropped.
  bool post(std::function<void()> task);
  // Runs `task` on the event-loop thread and waits. Errors when the loop has
  // ended before the task could run. Exceptions of the task reach the loop,
  // not the caller.
  Status run_sync(const std::function<void()>& task);

  // Runs the tasks queued so far (on the event-loop thread). Answers whether
  // any ran.
  bool drain();
  // Refuses new tasks; tasks still queued never run and their waiters get an error.
  void close();
  bool closed() const;

 private:
  struct Task {
    std::function<void()> run;
    std::function<void()> cancel;
  };

  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::deque<Task> tasks_;
  bool closed_ = false;
  std::atomic<std::thread::id> loop_thread_{};
};

}  // namespace vellora::platform
