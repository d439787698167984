/*
 * Tests LoopQueue through a Loop helper that owns one thread, which binds the queue, sleeps on a
 * condition variable and calls drain() each time it is woken. The callback passed to the queue is
 * how it wakes that thread: it sets woken_ under the mutex and notifies. stop() sets stop_, joins
 * the thread and only then unbinds the queue. The tests cover run_sync's thread and waiting,
 * nested calls, close() releasing blocked waiters, throwing tasks and post() ordering.
 */
#include "platform/loop_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace vellora::platform {
namespace {

// A loop thread that drains whenever woken, until stopped.
class Loop {
 public:
  Loop()
      : queue_([this] {
          std::lock_guard lock(mutex_);
          woken_ = true;
          cv_.notify_all();
        }) {
    thread_ = std::thread([this] {
      queue_.bind_to_current_thread();
      while (true) {
        {
          std::unique_lock lock(mutex_);
          // The predicate covers spurious wakeups and a wake that came before the wait began,
          // because woken_ stays set until the loop clears it.
          cv_.wait(lock, [&] { return woken_ || stop_; });
          if (stop_) return;
          // Cleared before draining, so a task queued during this drain sets the flag again and
          // gets another pass.
          woken_ = false;
        }
        try {
          queue_.drain();
        } catch (const std::exception&) {
          // The counter is atomic, so it is bumped outside the lock; tests read it from their own
          // thread.
          ++failures;
          std::lock_guard lock(mutex_);
          woken_ = true;  // the rest of the batch is still queued
        }
      }
    });
  }
  ~Loop() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      cv_.notify_all();
    }
    // The join comes before unbind() so the queue is never unbound while the loop thread may still
    // be draining.
    if (thread_.joinable()) thread_.join();
    queue_.unbind();
  }
  LoopQueue& queue() { return queue_; }
  std::thread::id id() const { return thread_.get_id(); }
  // Waits until a task has come into the empty queue (it wakes the loop),
  // also once the loop has stopped draining.
  bool wait_woken() {
    std::unique_lock lock(mutex_);
    // The 30 second bound turns a wake that never comes into a failed expectation instead of a
    // hung test.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return woken_; });
  }
  std::atomic<int> failures{0};

 private:
  LoopQueue queue_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool stop_ = false;
  std::thread thread_;
};

TEST(LoopQueueTest, RunSyncRunsOnTheLoopThreadAndWaitsForIt) {
  Loop loop;
  std::thread::id ran_on;
  int value = 0;
  ASSERT_TRUE(loop.queue().run_sync([&] {
    ran_on = std::this_thread::get_id();
    value = 42;
  }));
  EXPECT_EQ(ran_on, loop.id());
  EXPECT_EQ(value, 42);
}

TEST(LoopQueueTest, NestedRunSyncOnTheLoopThreadRunsInlineInsteadOfDeadlocking) {
  Loop loop;
  int depth = 0;
  ASSERT_TRUE(loop.queue().run_sync([&] {
    ASSERT_TRUE(loop.queue().on_loop_thread());
    ASSERT_TRUE(loop.queue().run_sync([&] { depth = 2; }));
  }));
  EXPECT_EQ(depth, 2);
}

TEST(LoopQueueTest, WaitersGetAnErrorWhenTheLoopEndsBeforeTheirTask) {
  Loop loop;
  // The loop thread was never woken before stopping, so woken_ is still false and only the
  // waiter's task can set it.
  loop.stop();  // nothing drains any more
  std::atomic<bool> ran{false};
  Status result;
  std::thread waiter([&] { result = loop.queue().run_sync([&] { ran = true; }); });
  EXPECT_TRUE(loop.wait_woken()) << "the waiter's task never came into the queue";
  // close() must release the waiter blocked in run_sync with an error; post() and run_sync() must
  // also fail once it is closed.
  loop.queue().close();
  waiter.join();
  EXPECT_FALSE(ran);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the event loop has ended");
  EXPECT_FALSE(loop.queue().post([] {}));
  EXPECT_FALSE(loop.queue().run_sync([] {}));
}

TEST(LoopQueueTest, ATaskThatThrowsStillReleasesItsWaiterAndLaterTasksRun) {
  Loop loop;
  // run_sync succeeds even though the task threw: the waiter is released and the exception reaches
  // drain()'s caller, which counts it in failures.
  EXPECT_TRUE(loop.queue().run_sync([] { throw std::runtime_error("boom"); }));
  int after = 0;
  ASSERT_TRUE(loop.queue().run_sync([&] { after = 1; }));
  EXPECT_EQ(after, 1);
  EXPECT_EQ(loop.failures, 1);
}

TEST(LoopQueueTest, PostedTasksRunInOrder) {
  Loop loop;
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) loop.queue().post([&order, i] { order.push_back(i); });
  // Tasks run in order and run_sync waits, so this empty task works as a barrier; after it, all
  // 100 posted tasks have run.
  ASSERT_TRUE(loop.queue().run_sync([] {}));
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace vellora::platform
