// A private X server for one test: Xvfb on a display it picks itself
// (-displayfd), stopped by PID when the object goes. Like every helper
// started with spawn_test_child, it also ends when the thread that started
// it ends (or the test process is killed), so start it from the test's own
// thread.
//
//   auto xvfb = XvfbServer::start();
//   ASSERT_TRUE(xvfb) << xvfb.error().long_form();
//   ScopedEnv display("DISPLAY", (*xvfb)->display());
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace vellora::testing_support {

class XvfbServer {
 public:
  // `extra_args` go to Xvfb's command line ("-extension", "XTEST", ...).
  static Result<std::unique_ptr<XvfbServer>> start(const std::vector<std::string>& extra_args = {});
  // A server on a display number far above the lowest free one, which
  // every other server takes: once this one stops, no other test's server
  // answers on its number, so a test can see the display really gone.
  static Result<std::unique_ptr<XvfbServer>> start_apart();
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N", the value for DISPLAY.
  const std::string& display() const { return display_; }
  pid_t pid() const { return child_.pid(); }

  // Stops the server (SIGTERM, SIGKILL when it lingers) and waits for it.
  // Safe to call more than once.
  void stop();

 private:
  XvfbServer(process::Child child, std::string display);

  process::Child child_;
  std::string display_;
  bool stopped_ = false;
};

// Starts a helper program of a test (a server, an X client) that gets
// SIGTERM when the thread that started it ends, so that a killed test leaves
// nothing behind.
Result<process::Child> spawn_test_child(const std::string& program, const std::vector<std::string>& args,
                                        process::Options options = {});

// Stops a child politely: SIGTERM, then SIGKILL after `grace`; reaps it.
void stop_child(process::Child& child, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

}  // namespace vellora::testing_support
