#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "core/env.h"
#include "core/panic.h"
#include "core/stderr_relay.h"

namespace vellora::process {
namespace {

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

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return fmt::format("exit status: {}", code);
  const char* abbrev = sigabbrev_np(signal);
  if (abbrev != nullptr) return fmt::format("signal: {} (SIG{})", signal, abbrev);
  return fmt::format("signal: {}", signal);
}

Result<Child> Child::spawn(const std::string& program, const std::vector<std::string>& args, Options options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const Stdio modes[3] = {options.in, options.out, options.err};
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&actions);
    for (auto& p : pipes) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };

  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[fd] == Stdio::Pipe) {
      if (::pipe2(pipes[fd], O_CLOEXEC) != 0) {
        int err = errno;
        cleanup();
        return fail(os_error_text(err));
      }
      // The child's end is dup2'ed onto 0/1/2 (which clears close-on-exec there).
      posix_spawn_file_actions_adddup2(&actions, fd == 0 ? pipes[fd][0] : pipes[fd][1], fd);
    } else if (fd == STDERR_FILENO && stderr_relay::real_stderr_fd() != STDERR_FILENO) {
      // Our own standard error is the relay's pipe, which ends with us.
      posix_spawn_file_actions_adddup2(&actions, stderr_relay::real_stderr_fd(), fd);
    }
  }
  // Nothing else of ours leaks into the child, whether or not it was opened
  // with close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const bool search = program.find('/') == std::string::npos;
  // The program's own variables go with it (see env.h).
  const env::Snapshot environment = env::snapshot();
  int rc = search ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environment.envp())
                  : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environment.envp());
  if (rc != 0) {
    cleanup();
    return fail(os_error_text(rc));
  }

  Child child;
  child.pid_ = pid;
  // Keep the parent's ends, close the child's.
  close_fd(pipes[0][0]);
  close_fd(pipes[0][1]);  // standard input is never written by us
  close_fd(pipes[1][1]);
  close_fd(pipes[2][1]);
  child.out_fd_ = std::exchange(pipes[1][0], -1);
  child.err_fd_ = std::exchange(pipes[2][0], -1);
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::move(other.status_)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::move(other.status_);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  close_fd(out_fd_);
  close_fd(err_fd_);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(os_error_text(errno));
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = from_wait_status(status);
  return status_;
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(os_error_text(errno));
  status_ = from_wait_status(status);
  return *status_;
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
  if (status_ || pid_ <= 0) return {};
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return fail(os_error_text(errno));
  return {};
}

Result<Output> run(const std::string& program, const std::vector<std::string>& args) {
  auto child = Child::spawn(program, args, {.in = Stdio::Null, .out = Stdio::Pipe, .err = Stdio::Pipe});
  if (!child) return std::unexpected(child.error());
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
  if (!status) return std::unexpected(status.error());
  output.status = *status;
  return output;
}

Status start(const std::string& program, const std::vector<std::string>& args) {
  auto child = Child::spawn(program, args, {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Null});
  if (!child) return std::unexpected(child.error());
  spawn_detached("process-reaper", [c = std::make_shared<Child>(std::move(*child))] { (void)c->wait(); });
  return {};
}

}  // namespace vellora::process
