// A private X server for one test: Xvfb on a display it picks itself
// (-displayfd), stopped by PID when the object goes.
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

// Stops a child politely: SIGTERM, then SIGKILL after `grace`; reaps it.
void stop_child(process::Child& child, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

}  // namespace vellora::testing_support
