/*
 * Starts a private X server and a session bus daemon for tests, and points DISPLAY and
 * DBUS_SESSION_BUS_ADDRESS at them through scoped environment overrides; the destructor undoes
 * this in reverse order.
 */
#include "support/desktop_session.h"

#include "support/output_lines.h"

namespace vellora::testing_support {

Result<std::unique_ptr<DesktopSession>> DesktopSession::start() {
  std::unique_ptr<DesktopSession> s(new DesktopSession());
  auto xvfb = XvfbServer::start();
  if (!xvfb) return fail(xvfb.error());
  s->xvfb_ = std::move(*xvfb);

  auto bus = spawn_test_child("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"},
                              {.in = process::Stdio::Null, .out = process::Stdio::Pipe, .err = process::Stdio::Null});
  if (!bus) return fail(Error("dbus-daemon cannot be started").caused_by(bus.error()));
  s->bus_.emplace(std::move(*bus));
  // With --print-address=1 the daemon writes its address as the first line of its piped output,
  // and twenty seconds are allowed for it.
  auto address = first_line(*s->bus_, std::chrono::seconds(20));
  if (!address) return fail(Error("dbus-daemon gave no address").caused_by(address.error()));
  s->bus_address_ = *address;

  s->display_env_ = std::make_unique<ScopedEnv>("DISPLAY", s->display());
  s->bus_env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", s->bus_address_);
  return s;
}

// The environment is restored first, then the bus is stopped, then the X server, which is the
// reverse of start(); a failed start() also ends here, with only some members set.
DesktopSession::~DesktopSession() {
  bus_env_.reset();
  display_env_.reset();
  if (bus_) stop_child(*bus_);
  xvfb_.reset();
}

}  // namespace vellora::testing_support
