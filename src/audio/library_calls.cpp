#include "audio/library_calls.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>

#include "core/panic.h"

namespace vellora::audio::library {
namespace {

using Clock = std::chrono::steady_clock;

struct Job {
  std::move_only_function<void()> body;
  std::exception_ptr failure;
  bool waited_for = true;  // false for a post
  bool lets_go = false;    // a release: never dropped, ahead of calls
  bool started = false;
  bool done = false;
  bool dropped = false;    // by hold(), before it started
  bool abandoned = false;  // its caller stopped waiting
};

thread_local bool t_library_thread = false;

class LibraryThread {
 public:
  // Never destroyed: its thread may be inside the library until the process
  // ends.
  static LibraryThread& instance() {
    static auto* thread = new LibraryThread;
    return *thread;
  }

  std::expected<void, Unanswered> run(std::move_only_function<void()> body, std::chrono::milliseconds bound,
                                       detail::Turn turn) {
    const auto deadline = Clock::now() + bound;
    auto job = std::make_shared<Job>();
    job->body = std::move(body);
    // Declared after `job`: released before it, so that whatever the body
    // holds is let go without the lock.
    std::unique_lock lock(mutex_);
    if (held_) return std::unexpected(Unanswered::Held);
    if (turn == detail::Turn::OnlyIfFree && (running_ || !queue_.empty())) {
      return std::unexpected(Unanswered::Busy);
    }
    // A call that has been inside the library for longer than this caller
    // would wait is taken as stuck: waiting behind it would only cost the
    // whole bound.
    if (running_ && Clock::now() - running_since_ >= bound) return std::unexpected(Unanswered::Late);
    if (!start_locked()) return std::unexpected(Unanswered::Late);
    queue_.push_back(job);
    work_.notify_one();
    if (!done_.wait_until(lock, deadline, [&] { return job->done || job->dropped; })) {
      job->abandoned = true;
      if (!job->started) std::erase(queue_, job);
      return std::unexpected(Unanswered::Late);
    }
    if (job->dropped) return std::unexpected(Unanswered::Held);
    if (job->failure) std::rethrow_exception(job->failure);
    return {};
  }

  std::expected<void, Unanswered> let_go(std::move_only_function<void()> body, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    auto job = std::make_shared<Job>();
    job->body = std::move(body);
    job->lets_go = true;
    job->waited_for = false;  // its callers are destructors: a failure is reported, not thrown
    std::unique_lock lock(mutex_);
    if (!start_locked()) return std::unexpected(Unanswered::Late);
    // After the releases already queued, before the first call.
    queue_.insert(std::find_if(queue_.begin(), queue_.end(), [](const auto& queued) { return !queued->lets_go; }),
                  job);
    work_.notify_one();
    if (held_) return std::unexpected(Unanswered::Held);
    if (running_ && Clock::now() - running_since_ >= bound) return std::unexpected(Unanswered::Late);
    if (!done_.wait_until(lock, deadline, [&] { return job->done || held_; })) return std::unexpected(Unanswered::Late);
    if (!job->done) return std::unexpected(Unanswered::Held);
    return {};
  }

  void post(std::move_only_function<void()> body) {
    auto job = std::make_shared<Job>();
    job->body = std::move(body);
    job->waited_for = false;
    std::lock_guard lock(mutex_);
    if (held_ || !start_locked()) return;
    queue_.push_back(std::move(job));
    work_.notify_one();
  }

  void hold(std::chrono::milliseconds bound) {
    std::deque<std::shared_ptr<Job>> dropped;  // released after the lock
    std::unique_lock lock(mutex_);
    held_ = true;
    // Releases stay for release(): a restart that fails goes on using the
    // library.
    const auto calls =
        std::stable_partition(queue_.begin(), queue_.end(), [](const auto& job) { return job->lets_go; });
    dropped.assign(std::make_move_iterator(calls), std::make_move_iterator(queue_.end()));
    queue_.erase(calls, queue_.end());
    for (const auto& job : dropped) job->dropped = true;
    done_.notify_all();
    // The library's own thread (a body that ends the process) cannot wait
    // for itself.
    if (!t_library_thread) done_.wait_for(lock, bound, [&] { return !running_; });
  }

  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    work_.notify_one();
  }

 private:
  LibraryThread() = default;

  // Whether the thread runs. Without a thread to spare the library cannot
  // be reached, as if it did not answer; the next call tries again.
  bool start_locked() {
    if (started_) return true;
    try {
      spawn_detached("audio-library", [this] { loop(); });
    } catch (const Panic&) {
      return false;
    }
    started_ = true;
    // A program that ends through exit() waits for the call in progress too.
    std::atexit([] { instance().hold(kEndWait); });
    return true;
  }

  void loop() {
    t_library_thread = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return !held_ && !queue_.empty(); });
      std::shared_ptr<Job> job = std::move(queue_.front());
      queue_.pop_front();
      job->started = true;
      running_ = true;
      running_since_ = Clock::now();
      lock.unlock();

      std::exception_ptr failure;
      try {
        job->body();
      } catch (...) {
        failure = std::current_exception();
      }
      // What the body holds (an answer its caller no longer wants, say) is
      // released here, on this thread, where library calls run at once.
      job->body = nullptr;

      lock.lock();
      running_ = false;
      job->failure = failure;
      job->done = true;
      const bool unheard = !job->waited_for || job->abandoned;
      done_.notify_all();
      if (failure && unheard) {
        lock.unlock();
        report_panic(panic_info_from(failure));
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;  // a job is queued, or the hold ended
  std::condition_variable done_;  // a job ended or was dropped
  std::deque<std::shared_ptr<Job>> queue_;
  bool running_ = false;
  Clock::time_point running_since_;
  bool held_ = false;
  bool started_ = false;
};

}  // namespace

bool on_library_thread() { return t_library_thread; }

std::expected<void, Unanswered> let_go(std::chrono::milliseconds bound, std::move_only_function<void()> body) {
  if (t_library_thread) {
    body();
    return {};
  }
  return LibraryThread::instance().let_go(std::move(body), bound);
}

void post(std::move_only_function<void()> body) { LibraryThread::instance().post(std::move(body)); }

void hold(std::chrono::milliseconds bound) { LibraryThread::instance().hold(bound); }

void release() { LibraryThread::instance().release(); }

namespace detail {

std::expected<void, Unanswered> run(std::move_only_function<void()> body, std::chrono::milliseconds bound, Turn turn) {
  return LibraryThread::instance().run(std::move(body), bound, turn);
}

}  // namespace detail
}  // namespace vellora::audio::library
