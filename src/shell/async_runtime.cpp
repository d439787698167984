/*
 * Runs queued tasks on a fixed set of worker threads that share one queue, mutex and condition
 * variable. spawn appends a task and wakes one worker; workers take tasks from the front, so tasks
 * start in queue order but may run at the same time on different workers. The destructor sets the
 * stop flag and wakes every worker; each keeps draining until the queue is empty, then returns and
 * is joined.
 */
#include "shell/async_runtime.h"

#include <exception>
#include <utility>

#include "core/panic.h"

namespace vellora::async_runtime {

Executor::Executor(std::string name, std::size_t workers) {
  // With no worker a queued task would never run.
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.push_back(spawn_thread(name + "-" + std::to_string(i + 1), [this] { work(); }));
  }
}

Executor::~Executor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void Executor::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

std::size_t Executor::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void Executor::work() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      // Runs outside the lock, so other workers can take tasks and spawn can queue meanwhile.
      task();
    } catch (...) {
      // One failed task must not take the runtime down with it.
      report_panic(panic_info_from(std::current_exception()));
    }
  }
}

Executor& shared() {
  // Never destroyed: tasks may still run while the process exits.
  static Executor* executor = new Executor("async-runtime", 2);
  return *executor;
}

void spawn(std::function<void()> task) { shared().spawn(std::move(task)); }

}  // namespace vellora::async_runtime
