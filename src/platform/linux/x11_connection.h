// A private Xlib connection for one platform service (typing, clipboard,
// trust check), safe to lose.
//
// Xlib's default handlers end the process on any protocol error and when the
// server goes away. Connections opened here route both to the connection
// instead: a protocol error is recorded (see take_error), a lost server marks
// the connection lost and later calls on it return at once. Connections that
// are not ours (GTK's) keep whatever handlers were installed before.
//
// Include this header, not the X11 ones: Xlib defines `Status` as a macro,
// which would hide the project's own Status.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on
#undef Status

namespace vellora::platform::linux {

class X11Connection {
 public:
  // Connects to the server named by DISPLAY.
  static Result<std::unique_ptr<X11Connection>> open();
  // Connects to the server of that name (":1", …).
  static Result<std::unique_ptr<X11Connection>> open(const std::string& name);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* get() const { return display_; }
  // The DISPLAY value it was opened with.
  const std::string& name() const { return name_; }
  int fd() const { return ConnectionNumber(display_); }

  // The server closed the connection or went away.
  bool lost() const { return lost_.load(); }

  // Waits until the server has handled every request sent so far, then
  // answers the first protocol error they caused, if any.
  Status sync();

  // The first protocol error recorded since the last call, as text.
  std::optional<std::string> take_error();

  // Used by the handlers.
  void mark_lost() { lost_.store(true); }
  void record_error(std::string text);

 private:
  X11Connection(Display* display, std::string name);

  Display* display_;
  std::string name_;
  std::atomic<bool> lost_{false};
  std::atomic<bool> has_error_{false};
  std::string error_;  // written by the handler on the thread that uses the connection
};

// The error for a connection that went away.
Error lost_error(const X11Connection& connection);
// The same for the display of that name, once the connection itself is gone.
Error lost_error(std::string_view display_name);

// The DISPLAY value, or none when unset or empty.
std::optional<std::string> x11_display_name();

// Whether the server offers the XKEYBOARD extension to this client.
bool has_xkb(Display* display);

// A keyboard description as XkbGetMap gives it.
struct XkbMapDeleter {
  void operator()(XkbDescPtr xkb) const { XkbFreeKeyboard(xkb, 0, True); }
};
using XkbMap = std::unique_ptr<XkbDescRec, XkbMapDeleter>;

}  // namespace vellora::platform::linux
