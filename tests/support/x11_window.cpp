/*
 * Finds and closes windows for tests that run without a window manager: lookups go through xdotool
 * on the environment's DISPLAY, while closing sends a ClientMessage on a connection of its own.
 */
#include "support/x11_window.h"

// After the project's headers: Xlib defines Status as a macro.
#include <X11/Xlib.h>
#undef Status

#include <memory>

#include "core/process.h"

namespace vellora::testing_support {

std::optional<unsigned long> shown_window_titled(const std::string& title) {
  auto found = process::run("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
  if (!found || !found->status.success() || found->out.empty()) return std::nullopt;
  // std::stoul stops at the first non-digit, so when several windows match, the first line's id is
  // taken.
  return std::stoul(found->out);
}

Status request_window_close(const std::string& display_name, unsigned long window) {
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(display_name.c_str()), XCloseDisplay);
  if (!display) return fail("cannot open X display " + display_name);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  // The protocol message carries the WM_DELETE_WINDOW atom and a timestamp.
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  if (XSendEvent(display.get(), window, False, NoEventMask, &ev) == 0) return fail("XSendEvent failed");
  XSync(display.get(), False);
  return {};
}

}  // namespace vellora::testing_support
