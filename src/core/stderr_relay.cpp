#include "core/stderr_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/fd.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define VELLORA_SANITIZED 1
#endif

namespace vellora::stderr_relay {
namespace {

constexpr std::array kFatalSignals = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr std::size_t kMaxFilters = 8;
// An unfinished line goes on once nothing more has come for this long, so
// that a prompt without a newline is not held back for good.
constexpr int kUnfinishedLineWaitMs = 100;
// Longer unfinished text goes on at once rather than growing without end.
constexpr std::size_t kMaxUnfinishedLine = 64 * 1024;

struct Relay {
  // Guards the text read but not yet passed on, the filters and every write
  // to the real standard error, so that passing on keeps the pipe's order.
  std::mutex mutex;
  std::string unfinished;
  std::array<LineFilter, kMaxFilters> filters{};
  // Raised after its filter is in place: the signal handler reads it
  // without the lock.
  std::atomic<std::size_t> filter_count{0};

  // Set once before `ready`, never changed afterwards.
  int read_fd = -1;
  int write_fd = -1;  // a spare writing end: the pipe never ends while we run
  int real_fd = -1;
  std::array<struct sigaction, kFatalSignals.size()> previous_actions{};
  std::atomic<bool> ready{false};
};

// Never destroyed: its thread runs until the process ends.
Relay& relay() {
  static auto* r = new Relay;
  return *r;
}

bool dropped(const Relay& r, std::string_view line) {
  const std::size_t count = r.filter_count.load();
  for (std::size_t i = 0; i < count; ++i) {
    if (r.filters[i](line)) return true;
  }
  return false;
}

// Adds what was read and writes out every whole line the filters keep, in
// one write.
void pass_on_locked(Relay& r, std::string_view chunk) {
  r.unfinished.append(chunk);
  std::string kept;
  std::size_t start = 0;
  for (std::size_t end; (end = r.unfinished.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(r.unfinished.data() + start, end - start);
    if (!dropped(r, line)) kept.append(line).push_back('\n');
  }
  r.unfinished.erase(0, start);
  if (r.unfinished.size() > kMaxUnfinishedLine) kept += std::exchange(r.unfinished, {});
  if (!kept.empty()) (void)write_all(r.real_fd, kept);
}

void pass_on_unfinished_locked(Relay& r) {
  if (r.unfinished.empty()) return;
  if (!dropped(r, r.unfinished)) (void)write_all(r.real_fd, r.unfinished);
  r.unfinished.clear();
}

// Reads once and passes on what came: the number of bytes, 0 when the pipe
// holds nothing now, -1 at its end or on an error.
ssize_t read_once_locked(Relay& r, std::size_t limit) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(r.read_fd, buffer, std::min(limit, sizeof buffer));
    if (got > 0) {
      pass_on_locked(r, std::string_view(buffer, static_cast<std::size_t>(got)));
      return got;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;
  }
}

void run(Relay& r) {
  bool waiting_line_end = false;
  for (;;) {
    pollfd p{r.read_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, waiting_line_end ? kUnfinishedLineWaitMs : -1);
    if (ready < 0 && errno != EINTR) return;
    std::lock_guard lock(r.mutex);
    if (ready == 0) {
      pass_on_unfinished_locked(r);
    } else if (ready > 0 && read_once_locked(r, SIZE_MAX) < 0) {
      pass_on_unfinished_locked(r);
      return;
    }
    waiting_line_end = !r.unfinished.empty();
  }
}

// Passes on what the pipe holds without allocating and without the lock,
// which the failing thread may hold: for the end of the process by a fatal
// signal or a sanitizer. A line
// longer than the buffer goes on in pieces, unfiltered.
class SignalSafeCopy {
 public:
  explicit SignalSafeCopy(const Relay& r) : r_(r) {}

  void add(std::string_view text) {
    for (char c : text) {
      if (used_ == sizeof line_) pass_on();
      line_[used_++] = c;
      if (c == '\n') pass_on();
    }
  }

  void copy_pipe() {
    char buffer[1024];
    for (;;) {
      const ssize_t got = ::read(r_.read_fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      add(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
  }

  // Whatever is left of an unfinished line.
  void finish() { pass_on(); }

 private:
  void pass_on() {
    std::string_view text(line_, used_);
    used_ = 0;
    const bool whole = text.ends_with('\n');
    if (text.empty() || (whole && dropped(r_, text.substr(0, text.size() - 1))) || (!whole && dropped(r_, text))) {
      return;
    }
    (void)write_all(r_.real_fd, text);
  }

  const Relay& r_;
  char line_[4096];
  std::size_t used_ = 0;
};

// The process is ending without the relay's help: what is in the pipe
// goes out and descriptor 2 becomes the real standard error for whatever
// the end still prints.
void pass_on_before_the_end(Relay& r) {
  // The lock may be held for a moment by the relay; by the failing thread
  // itself it is held for good, so the wait is short.
  bool locked = false;
  for (int i = 0; i < 100 && !(locked = r.mutex.try_lock()); ++i) {
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
  SignalSafeCopy copy(r);
  if (locked) copy.add(r.unfinished);
  copy.copy_pipe();
  ::dup2(r.real_fd, STDERR_FILENO);
  copy.copy_pipe();
  copy.finish();
  // The lock stays taken: nothing more is passed on in this process.
}

// Abort or a crash: the signal then takes the course it had before.
void on_fatal_signal(int signal) {
  Relay& r = relay();
  const int saved_errno = errno;
  pass_on_before_the_end(r);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == signal) ::sigaction(signal, &r.previous_actions[i], nullptr);
  }
  errno = saved_errno;
  // Blocked while this handler runs: delivered as it returns.
  ::raise(signal);
}

void flush_at_exit() { flush(); }

bool set_up(Relay& r) {
  UniqueFd real(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!real) return false;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) return false;
  r.read_fd = read_end.get();
  r.write_fd = write_end.get();
  r.real_fd = real.get();
  // The reader runs before anyone can fill the pipe.
  try {
    std::thread([&r] {
      ::pthread_setname_np(::pthread_self(), "stderr-relay");
      try {
        run(r);
      } catch (...) {
        // Out of memory: standard error goes on without the relay.
      }
      ::dup2(r.real_fd, STDERR_FILENO);
      std::lock_guard lock(r.mutex);
      pass_on_unfinished_locked(r);
      SignalSafeCopy copy(r);
      copy.copy_pipe();
      copy.finish();
    }).detach();
  } catch (...) {
    return false;
  }
  (void)read_end.release();
  (void)write_end.release();
  (void)real.release();
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(kFatalSignals[i], &action, &r.previous_actions[i]);
  }
  std::atexit(flush_at_exit);
#ifdef VELLORA_SANITIZED
  // A sanitizer's report goes straight out, and its _exit would leave the
  // pipe unread.
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::uintptr_t>(r.real_fd)));
  __sanitizer_set_death_callback([] { pass_on_before_the_end(relay()); });
#endif
  r.ready.store(true);
  // From here on every write to standard error goes through the pipe.
  ::dup2(r.write_fd, STDERR_FILENO);
  return true;
}

}  // namespace

bool install() {
  static const bool ok = set_up(relay());
  return ok;
}

void drop_lines(LineFilter filter) {
  if (!install() || filter == nullptr) return;
  Relay& r = relay();
  std::lock_guard lock(r.mutex);
  const auto end = r.filters.begin() + static_cast<std::ptrdiff_t>(r.filter_count);
  if (std::find(r.filters.begin(), end, filter) != end || r.filter_count == kMaxFilters) return;
  r.filters[r.filter_count] = filter;
  r.filter_count.store(r.filter_count + 1);
}

bool installed() { return relay().ready.load(); }

void flush() {
  Relay& r = relay();
  if (!r.ready.load()) return;
  std::lock_guard lock(r.mutex);
  // What the pipe holds now, not what others keep writing meanwhile.
  int available = 0;
  if (::ioctl(r.read_fd, FIONREAD, &available) != 0) available = 0;
  for (std::size_t left = static_cast<std::size_t>(std::max(available, 0)); left > 0;) {
    const ssize_t got = read_once_locked(r, left);
    if (got <= 0) break;
    left -= std::min(left, static_cast<std::size_t>(got));
  }
  pass_on_unfinished_locked(r);
}

int real_stderr_fd() { return installed() ? relay().real_fd : STDERR_FILENO; }

Bypass::Bypass() {
  if (!installed()) return;
  ::dup2(relay().real_fd, STDERR_FILENO);
  flush();
}

Bypass::~Bypass() {
  if (!installed()) return;
  ::dup2(relay().write_fd, STDERR_FILENO);
}

}  // namespace vellora::stderr_relay
