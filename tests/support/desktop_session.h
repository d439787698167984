// A private desktop for tests: an X server (XvfbServer) and a session bus
// (dbus-daemon --print-address), both stopped by their PIDs. While the
// session lives, DISPLAY and DBUS_SESSION_BUS_ADDRESS point at them, so child
// programs use them too. Start it from the test's own thread (see
// spawn_test_child).
//
//   auto desktop = DesktopSession::start();            // Result<std::unique_ptr<DesktopSession>>
//   auto app = process::Child::spawn(path, {}, {.out = process::Stdio::Pipe});
//   OutputLines out(app->stdout_fd());
//   out.wait_for("[fixture] ready", 20s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/process.h"
#include "support/scoped_env.h"
#include "support/xvfb_server.h"

namespace vellora::testing_support {

class DesktopSession {
 public:
  static Result<std::unique_ptr<DesktopSession>> start();
  ~DesktopSession();

  const std::string& display() const { return xvfb_->display(); }
  const std::string& bus_address() const { return bus_address_; }

 private:
  DesktopSession() = default;
  std::unique_ptr<XvfbServer> xvfb_;
  std::optional<process::Child> bus_;
  std::string bus_address_;
  std::unique_ptr<ScopedEnv> display_env_;
  std::unique_ptr<ScopedEnv> bus_env_;
};

// The lines a child writes to a pipe, read as they come.
class OutputLines {
 public:
  explicit OutputLines(int fd) : fd_(fd) {}
  // The first line containing `needle`, looking from line number `from`
  // (0: the start of the output); none when it has not come within `limit`
  // or the pipe closed.
  std::optional<std::string> wait_for(std::string_view needle, std::chrono::milliseconds limit, std::size_t from = 0);
  // Every line so far (after reading what is there now).
  std::vector<std::string> lines();

 private:
  bool read_more(std::chrono::milliseconds limit);
  int fd_;
  std::string partial_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

// Runs a program to its end; its standard output, or an error naming the
// program, its status and standard error when it failed.
Result<std::string> run_ok(const std::string& program, const std::vector<std::string>& args);

}  // namespace vellora::testing_support
