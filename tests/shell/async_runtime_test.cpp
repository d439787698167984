/*
 * Checks the task executor: spawn returns while its task is still blocked, and the task runs off
 * the calling thread; two workers run two blocking tasks at once while a third stays queued; an
 * exception or panic in a task is recorded with the worker's thread name and the worker goes on;
 * shared() returns one runtime, and the free spawn runs work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/panic.h"
#include "shell/async_runtime.h"
#include "support/panic_recorder.h"
#include "support/wait.h"

namespace vellora::async_runtime {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until the test opens it.
class Gate {
 public:
  // Counting the arrival and notifying before blocking lets wait_for_waiting, which waits on the
  // same condition variable, see that a task has reached the gate.
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // True once at least n calls to wait have arrived, false if the limit passes first; the count
  // never drops, so tasks already released still count.
  bool wait_for_waiting(int n, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(AsyncRuntimeTest, HandingOverNeverWaitsAndTasksRunOffTheCallingThread) {
  Executor executor("test-runtime", 2);
  Gate gate;
  std::promise<std::thread::id> ran_on;
  const auto before = std::chrono::steady_clock::now();
  executor.spawn([&] {
    gate.wait();
    ran_on.set_value(std::this_thread::get_id());
  });
  // The task blocks, yet spawn has already returned.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  ASSERT_TRUE(gate.wait_for_waiting(1));
  gate.open();
  auto id = ran_on.get_future();
  ASSERT_EQ(id.wait_for(30s), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());
}

TEST(AsyncRuntimeTest, TwoWorkersRunTwoBlockingTasksAtOnceAndTheRestAfterThem) {
  Executor executor("test-runtime", 2);
  Gate gate;
  std::atomic<int> done{0};
  // The comma runs ++done only after the gate opens, so done stays 0 while both tasks are held.
  executor.spawn([&] { gate.wait(), ++done; });
  executor.spawn([&] { gate.wait(), ++done; });
  executor.spawn([&] { ++done; });
  // Both blocking tasks are running together: a check goes on during an install.
  ASSERT_TRUE(gate.wait_for_waiting(2));
  EXPECT_EQ(done.load(), 0);
  // With both workers held at the gate the third task cannot start, and pending() is expected to
  // report it as the one still waiting.
  EXPECT_EQ(executor.pending(), 1u);
  gate.open();
  testing_support::wait_until([&] { return done.load() == 3; }, 30s, 10ms);
  EXPECT_EQ(done.load(), 3);
}

TEST(AsyncRuntimeTest, AFailingTaskIsReportedAndTheWorkerGoesOn) {
  testing_support::PanicRecorder recorder;
  {
    Executor executor("one-worker", 1);
    std::promise<void> after;
    executor.spawn([] { throw std::runtime_error("feed exploded"); });
    executor.spawn([] { panic("bad state"); });
    // With one worker, this task runs only if that worker survived both failures before it.
    executor.spawn([&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(30s), std::future_status::ready);
  }
  std::vector<std::string> reports;
  for (const PanicInfo& info : recorder.panics()) {
    reports.push_back(info.message.value_or("?") + " @ " + info.thread.value_or("?"));
  }
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], "feed exploded @ one-worker-1");
  EXPECT_EQ(reports[1], "bad state @ one-worker-1");
}

TEST(AsyncRuntimeTest, TheSharedRuntimeIsOneAndWorks) {
  EXPECT_EQ(&shared(), &shared());
  std::promise<int> answer;
  spawn([&] { answer.set_value(42); });
  auto f = answer.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
}

}  // namespace
}  // namespace vellora::async_runtime
