// A small asynchronous runtime for commands that block on the network
// (checking for and installing updates): a few worker threads and a queue of
// tasks. Handing a task over never waits, so the event loop stays free; the
// task answers its caller itself (an IPC reply may be answered from any
// thread).
//
//   async_runtime::spawn([app, reply] { reply.resolve(...); });
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellora::async_runtime {

class Executor {
 public:
  // Starts `workers` threads (at least one), named "<name>-<n>".
  Executor(std::string name, std::size_t workers);
  // Lets the queued tasks run to their end, then joins the workers.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues a task; returns at once. A task that fails fatally is reported
  // through the panic hook and its worker goes on with the next task.
  void spawn(std::function<void()> task);

  // Tasks queued and not yet started.
  std::size_t pending() const;

 private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The application's runtime, started on first use and kept for the whole
// run (two workers: a check may run while an install downloads).
Executor& shared();

// shared().spawn(task).
void spawn(std::function<void()> task);

}  // namespace vellora::async_runtime
