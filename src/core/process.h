// Child processes: no stray descriptors inherited, always reaped.
//
//   auto out = process::run("date", {"+%Y-%m-%d"});     // wait and capture
//   process::start("xdg-open", {url});                   // fire and forget
//   auto child = process::Child::spawn(path, args, {.out = Stdio::Null, .err = Stdio::Pipe});
//
// A child that must not outlive this process (a server it talks to) is
// started `tied`: the kernel kills it when this process ends however it ends
// (SIGKILL, a crash, exec), and end_tied_children() stops and reaps it at an
// orderly exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace vellora::process {

enum class Stdio { Inherit, Null, Pipe };

struct Options {
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // The child's life is tied to this process's (see above). `program` is
  // then a path, never looked up on PATH.
  bool tied = false;
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise by `signal`
  int code = 0;
  int signal = 0;

  bool success() const { return exited && code == 0; }
  // "exit status: 1", or "signal: 9 (SIGKILL)".
  std::string describe() const;
};

class Child {
 public:
  // Starts `program` (looked up on PATH when it holds no '/') with `args`.
  // The error is the system's description of why it could not start.
  static Result<Child> spawn(const std::string& program, const std::vector<std::string>& args, Options options = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running is killed and reaped.
  ~Child();

  // Kept after the child was reaped (-1 once moved from): never signal it
  // directly, the number may belong to another process by then.
  pid_t pid() const;
  // Read ends of piped streams, -1 when not piped. Owned by the Child.
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }

  // Whether the child has ended, without waiting. Reaps it when it has.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits for the end and reaps the child.
  Result<ExitStatus> wait();
  // Waits at most `limit`; none when the child is still running then.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  // Sends SIGKILL. A child that has already ended is no error.
  Status kill();

  struct State;  // the process id and, once reaped, how it ended

 private:
  Child() = default;
  void release();

  // Shared with the list of tied children, whose end_tied_children() may
  // reap the child from another thread.
  std::shared_ptr<State> state_;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// A tied child that end_tied_children() ended.
struct EndedChild {
  pid_t pid = 0;
  std::string program;
  ExitStatus status;
};

// Kills every tied child that is still running and reaps it, waiting at most
// `limit` for them all; what it ended. From then on no tied child starts
// ("program kapanıyor") until reopen_tied_children(). For the orderly ways
// out of the program: a quit, a restart into a new program.
std::vector<EndedChild> end_tied_children(std::chrono::milliseconds limit = std::chrono::seconds(2));

// Tied children may start again: the way out did not happen (a restart
// whose exec failed).
void reopen_tied_children();

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs a program to its end with standard input from /dev/null and both
// output streams captured.
Result<Output> run(const std::string& program, const std::vector<std::string>& args);

// Starts a program without waiting for it; its output goes to /dev/null and
// a background thread reaps it so that no zombie is left.
Status start(const std::string& program, const std::vector<std::string>& args);

}  // namespace vellora::process
