// One running instance per user: the first launch holds an flock on a file in
// a private run-time folder and listens on a Unix socket next to it; a later
// launch finds the lock taken, sends its arguments and working folder over the
// socket and ends. Needs no session bus.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace vellora::platform {

struct LaunchMessage {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const LaunchMessage&) const = default;
};

class SingleInstance {
 public:
  using OnLaunch = std::function<void(LaunchMessage)>;

  // Takes the lock `<dir>/<name>.lock`. When it is free this is the primary
  // instance: it listens on `<dir>/<name>.sock` and calls `on_launch` (on a
  // thread of its own) for every later launch, before that launch is told it
  // was taken, so keep it short. Otherwise it is secondary.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& dir, const std::string& name,
                                                         OnLaunch on_launch);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool primary() const { return primary_; }

  // Secondary only: hands this launch to the running instance and waits
  // until it has taken it.
  Status notify(const LaunchMessage& message, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Primary: stops listening, removes the socket and releases the lock.
  void release();

 private:
  SingleInstance() = default;
  void listen_loop();

  bool primary_ = false;
  std::filesystem::path socket_path_;
  std::filesystem::path lock_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  OnLaunch on_launch_;
  std::thread listener_;
};

// This process's arguments (from /proc/self/cmdline) and working folder.
LaunchMessage current_launch();

// Replaces this process with `program`, given `args` (the first being the
// program's own name). Comes back only when that fails: the reason.
Error exec_program(const std::filesystem::path& program, std::vector<std::string> args);

}  // namespace vellora::platform
