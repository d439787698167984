/*
 * Implements the cross-thread task queue. post and run_sync append under one mutex and call wake
 * only when the queue goes from empty to non-empty. drain, on the event-loop thread, runs
 * everything that was queued when it was called. close marks the queue closed and cancels what is
 * left, which releases run_sync waiters with an error.
 */
#include "platform/loop_queue.h"

#include <condition_variable>
#include <memory>

namespace vellora::platform {

LoopQueue::LoopQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

void LoopQueue::bind_to_current_thread() { loop_thread_.store(std::this_thread::get_id()); }

void LoopQueue::unbind() { loop_thread_.store(std::thread::id()); }

bool LoopQueue::on_loop_thread() const { return loop_thread_.load() == std::this_thread::get_id(); }

bool LoopQueue::post(std::function<void()> task) {
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    was_empty = tasks_.empty();
    tasks_.push_back({std::move(task), nullptr});
  }
  // One wake per empty-to-non-empty change is enough, because drain takes every queued task at
  // once.
  if (was_empty && wake_) wake_();
  return true;
}

Status LoopQueue::run_sync(const std::function<void()>& task) {
  if (on_loop_thread()) {
    task();
    return {};
  }
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;
  };
  // Shared with both queued callbacks, so whichever of run or cancel fires can still signal the
  // waiter.
  auto waiter = std::make_shared<Waiter>();
  auto finish = [waiter](bool ran) {
    std::lock_guard lock(waiter->mutex);
    waiter->done = true;
    waiter->ran = ran;
    waiter->cv.notify_all();
  };
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("the event loop has ended");
    was_empty = tasks_.empty();
    // task is captured by reference, which holds because the caller blocks below until run or
    // cancel has fired.
    tasks_.push_back({[&task, finish] {
                        // Released even when the task throws, so the caller never hangs.
                        struct Done {
                          decltype(finish) f;
                          ~Done() { f(true); }
                        } done{finish};
                        task();
                      },
                      [finish] { finish(false); }});
  }
  if (was_empty && wake_) wake_();
  std::unique_lock lock(waiter->mutex);
  // The predicate covers spurious wakeups and a finish that came before the wait began.
  waiter->cv.wait(lock, [&] { return waiter->done; });
  if (!waiter->ran) return fail("the event loop has ended");
  return {};
}

bool LoopQueue::drain() {
  std::deque<Task> batch;
  {
    std::lock_guard lock(mutex_);
    // Swapping takes only the tasks queued so far; tasks posted while the batch runs wait for the
    // next drain.
    batch.swap(tasks_);
  }
  bool any = !batch.empty();
  while (!batch.empty()) {
    Task task = std::move(batch.front());
    batch.pop_front();
    try {
      task.run();
    } catch (...) {
      // Put the rest back in front so they still run (or are cancelled).
      std::lock_guard lock(mutex_);
      // Walking backwards and pushing each task to the front keeps their order: with A, B, C
      // queued and B throwing, C runs first next time.
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) tasks_.push_front(std::move(*it));
      throw;
    }
  }
  return any;
}

void LoopQueue::close() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
  }
  for (auto& task : dropped) {
    // Cancels run outside the queue lock; tasks from post have no cancel and are simply dropped.
    if (task.cancel) task.cancel();
  }
}

bool LoopQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace vellora::platform
