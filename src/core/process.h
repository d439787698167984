// Child processes: started with posix_spawn, no stray descriptors inherited,
// always reaped.
//
//   auto out = process::run("date", {"+%Y-%m-%d"});     // wait and capture
//   process::start("xdg-open", {url});                   // fire and forget
//   auto child = process::Child::spawn(path, args, {.out = Stdio::Null, .err = Stdio::Pipe});
#pragma once

#include <sys/types.h>

#include <chrono>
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

  pid_t pid() const { return pid_; }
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

 private:
  Child() = default;
  void release();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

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
