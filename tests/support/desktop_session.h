// A private desktop for tests: an X server (XvfbServer) and a session bus
// (dbus-daemon --print-address), both stopped by their PIDs. While the
// session lives, DISPLAY and DBUS_SESSION_BUS_ADDRESS point at them, so child
// programs use them too. Start it from the test's own thread (see
// spawn_test_child).
//
//   auto desktop = DesktopSession::start();            // Result<std::unique_ptr<DesktopSession>>
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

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

}  // namespace vellora::testing_support
