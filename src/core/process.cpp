#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/env.h"
#include "core/fd.h"
#include "core/panic.h"
#include "core/stderr_relay.h"

namespace vellora::process {

struct Child::State {
  State(pid_t pid, std::string program) : pid(pid), program(std::move(program)) {}

  const pid_t pid;
  const std::string program;
  // Reaping happens only under this lock, so that a child not yet reaped can
  // be signalled by its number without hitting a stranger.
  std::mutex mutex;
  std::optional<ExitStatus> status;
};

namespace {

using State = Child::State;

ExitStatus from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// Whether the child has ended, reaping it when it has; the caller holds the
// state's lock.
Result<bool> reap_if_ended(State& state) {
  if (state.status) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(state.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(os_error_text(errno));
  if (r == 0) return false;
  state.status = from_wait_status(status);
  return true;
}

// argv for exec: the program's own name, the arguments, a null.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// ------------------------------------------------------------ standard streams

// A descriptor of ours above 0-2, so that putting the child's streams in
// place can never overwrite another of them.
Result<UniqueFd> above_stdio(int fd) {
  if (fd < 0) return fail(os_error_text(errno));
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  UniqueFd moved(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!moved) return fail(os_error_text(errno));
  return moved;
}

// The child's standard streams, prepared in the parent: what each of 0, 1
// and 2 becomes in the child (none: inherited), and our ends of the pipes.
// Everything is close-on-exec here.
struct StdioPlan {
  UniqueFd child_end[3];
  UniqueFd parent_end[3];

  static Result<StdioPlan> make(const Options& options) {
    StdioPlan plan;
    const Stdio modes[3] = {options.in, options.out, options.err};
    for (int fd = 0; fd < 3; ++fd) {
      if (modes[fd] == Stdio::Null) {
        auto null = above_stdio(::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (!null) return fail(null.error());
        plan.child_end[fd] = std::move(*null);
      } else if (modes[fd] == Stdio::Pipe) {
        int ends[2] = {-1, -1};
        const int made = ::pipe2(ends, O_CLOEXEC);
        auto read_end = above_stdio(made == 0 ? ends[0] : -1);
        auto write_end = above_stdio(made == 0 ? ends[1] : -1);
        if (!read_end) return fail(read_end.error());
        if (!write_end) return fail(write_end.error());
        plan.child_end[fd] = std::move(fd == 0 ? *read_end : *write_end);
        plan.parent_end[fd] = std::move(fd == 0 ? *write_end : *read_end);
      } else if (fd == STDERR_FILENO && stderr_relay::real_stderr_fd() != STDERR_FILENO) {
        // Our own standard error is the relay's pipe, which ends with us:
        // the child gets the real one.
        auto real = above_stdio(::fcntl(stderr_relay::real_stderr_fd(), F_DUPFD_CLOEXEC, 3));
        if (!real) return fail(real.error());
        plan.child_end[fd] = std::move(*real);
      }
    }
    plan.parent_end[0].reset();  // standard input is never written by us
    return plan;
  }
};

// ------------------------------------------------------------ tied children

// Tied children by their shared state; an entry whose Child went expires.
// A child is forked and listed under the lock, so that end_tied_children
// sees every one of them, and none starts after it until reopened.
struct TiedList {
  std::mutex mutex;
  std::vector<std::weak_ptr<State>> children;
  bool closed = false;
};

TiedList& tied_list() {
  static auto* list = new TiedList;  // used until the very end: never destroyed
  return *list;
}

// What a tied child runs between fork and exec. The other threads' locks
// (the allocator's among them) were copied in whatever state they were, so
// only async-signal-safe calls from here on, and no allocation.
struct ExecPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdio[3];   // -1: inherited
  int report_fd;  // close-on-exec; gets errno when the exec fails
  pid_t parent;
  int max_fd;  // for closing descriptors where close_range is missing
};

[[noreturn]] void report_and_exit(int report_fd, int err) {
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void exec_tied_child(const ExecPlan& plan) {
  // Killed when the forking thread, which lives as long as the process, ends.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(plan.report_fd, errno);
  // The process may have ended before the request took effect.
  if (::getppid() != plan.parent) ::_exit(127);
  for (int fd = 0; fd < 3; ++fd) {
    if (plan.stdio[fd] >= 0 && ::dup2(plan.stdio[fd], fd) < 0) report_and_exit(plan.report_fd, errno);
  }
  // Nothing else of ours leaks into the program.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < plan.max_fd; ++fd) {
      if (fd != plan.report_fd) ::close(fd);
    }
  }
  // Handlers of ours must not run in the child; then signals as a new
  // program expects them (the forking thread blocks them all).
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN) {
      action.sa_handler = SIG_DFL;
      action.sa_flags = 0;
      (void)::sigaction(sig, &action, nullptr);
    }
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  report_and_exit(plan.report_fd, errno);
}

// The kernel sends the parent-death signal when the *thread* that forked
// ends, not the process: a child forked by a short-lived worker would be
// killed with it. So tied children are forked here, on a thread that lives
// as long as the process.
class ForkThread {
 public:
  static ForkThread& instance() {
    static auto* thread = new ForkThread;  // its thread runs to the end: never destroyed
    return *thread;
  }

  // Runs `job` on the fork thread and waits for it.
  void run(const std::function<void()>& job) {
    Request request{.job = &job, .done = false};
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    cv_.notify_all();
    cv_.wait(lock, [&] { return request.done; });
  }

 private:
  struct Request {
    const std::function<void()>* job;
    bool done;
  };

  ForkThread() {
    spawn_detached("fork-thread", [this] { loop(); });
  }

  void loop() {
    // No signal handler ever runs here; the children undo this mask.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*request->job)();
      lock.lock();
      request->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;
};

// fork/exec of a tied child; the pid, or why it could not start.
Result<pid_t> fork_tied(const std::string& program, const std::vector<std::string>& args, const StdioPlan& stdio,
                        const env::Snapshot& environment) {
  if (program.find('/') == std::string::npos) return fail(os_error_text(ENOENT));
  // Everything the child needs is made before the fork.
  std::vector<char*> argv = argv_of(program, args);
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  ExecPlan plan{.path = program.c_str(),
                .argv = argv.data(),
                .envp = environment.envp(),
                .stdio = {stdio.child_end[0].get(), stdio.child_end[1].get(), stdio.child_end[2].get()},
                .report_fd = report_write.get(),
                .parent = ::getpid(),
                .max_fd = static_cast<int>(std::clamp(open_max, 256L, 65536L))};

  const pid_t pid = ::fork();
  if (pid < 0) return fail(os_error_text(errno));
  if (pid == 0) exec_tied_child(plan);

  report_write.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return pid;  // closed by a successful exec
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return fail(os_error_text(err));
}

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return fmt::format("exit status: {}", code);
  const char* abbrev = sigabbrev_np(signal);
  if (abbrev != nullptr) return fmt::format("signal: {} (SIG{})", signal, abbrev);
  return fmt::format("signal: {}", signal);
}

Result<Child> Child::spawn(const std::string& program, const std::vector<std::string>& args, Options options) {
  auto stdio = StdioPlan::make(options);
  if (!stdio) return fail(stdio.error());
  // The program's own variables go with it (see env.h).
  const env::Snapshot environment = env::snapshot();

  Child child;
  if (options.tied) {
    Status started;
    ForkThread::instance().run([&] {
      auto& list = tied_list();
      std::lock_guard lock(list.mutex);
      if (list.closed) {
        started = fail("program kapanıyor");
        return;
      }
      auto pid = fork_tied(program, args, *stdio, environment);
      if (!pid) {
        started = fail(pid.error());
        return;
      }
      child.state_ = std::make_shared<State>(*pid, program);
      std::erase_if(list.children, [](const auto& weak) { return weak.expired(); });
      list.children.push_back(child.state_);
    });
    if (!started) return fail(started.error());
  } else {
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) {
      // dup2 onto 0/1/2 clears close-on-exec there.
      if (stdio->child_end[fd]) posix_spawn_file_actions_adddup2(&actions, stdio->child_end[fd].get(), fd);
    }
    // Nothing else of ours leaks into the child, whether or not it was
    // opened with close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<char*> argv = argv_of(program, args);
    const bool search = program.find('/') == std::string::npos;
    const int rc = search ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environment.envp())
                          : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environment.envp());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(os_error_text(rc));
    child.state_ = std::make_shared<State>(pid, program);
  }
  child.out_fd_ = stdio->parent_end[1].release();
  child.err_fd_ = stdio->parent_end[2].release();
  return child;  // the child's ends close with the plan
}

Child::Child(Child&& other) noexcept
    : state_(std::move(other.state_)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (state_) {
    (void)kill();
    (void)wait();
    state_.reset();
  }
  for (int* fd : {&out_fd_, &err_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (!state_) return fail("no child");
  std::lock_guard lock(state_->mutex);
  auto ended = reap_if_ended(*state_);
  if (!ended) return fail(ended.error());
  return state_->status;
}

Result<ExitStatus> Child::wait() {
  if (!state_) return fail("no child");
  while (true) {
    {
      std::lock_guard lock(state_->mutex);
      auto ended = reap_if_ended(*state_);
      if (!ended) return fail(ended.error());
      if (*ended) return *state_->status;
    }
    // Until it has ended, without reaping it: a tied child may be reaped
    // meanwhile by end_tied_children, which the next round sees.
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno != ECHILD) return fail(os_error_text(errno));
  }
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto st = try_wait();
    if (!st || *st) return st;
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<ExitStatus>{};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Status Child::kill() {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  if (state_->status) return {};
  if (::kill(state_->pid, SIGKILL) != 0 && errno != ESRCH) return fail(os_error_text(errno));
  return {};
}

std::vector<EndedChild> end_tied_children(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<State>> running;
  {
    auto& list = tied_list();
    std::lock_guard lock(list.mutex);
    list.closed = true;
    for (const auto& weak : list.children) {
      auto state = weak.lock();
      if (!state) continue;
      std::lock_guard child_lock(state->mutex);
      if (reap_if_ended(*state).value_or(true)) continue;  // ended already, or not ours to signal
      if (::kill(state->pid, SIGKILL) == 0) running.push_back(std::move(state));
    }
  }
  std::vector<EndedChild> ended;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& state : running) {
    while (true) {
      {
        std::lock_guard lock(state->mutex);
        if (reap_if_ended(*state).value_or(false)) {
          ended.push_back({state->pid, state->program, *state->status});
          break;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) break;  // the kernel ends it with us
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return ended;
}

void reopen_tied_children() {
  auto& list = tied_list();
  std::lock_guard lock(list.mutex);
  list.closed = false;
}

Result<Output> run(const std::string& program, const std::vector<std::string>& args) {
  auto child = Child::spawn(program, args, {.in = Stdio::Null, .out = Stdio::Pipe, .err = Stdio::Pipe});
  if (!child) return fail(child.error());
  Output output;
  // Read both pipes together so that neither can fill up and stall the child.
  pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  auto status = child->wait();
  if (!status) return fail(status.error());
  output.status = *status;
  return output;
}

Status start(const std::string& program, const std::vector<std::string>& args) {
  auto child = Child::spawn(program, args, {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Null});
  if (!child) return fail(child.error());
  spawn_detached("process-reaper", [c = std::make_shared<Child>(std::move(*child))] { (void)c->wait(); });
  return {};
}

}  // namespace vellora::process
