#include "support/x11_keyboard.h"

// After the project's headers: Xlib defines Status as a macro.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#undef Status

namespace vellora::testing_support {
namespace {

struct Connection {
  Display* display;
  explicit Connection(const std::string& name) : display(XOpenDisplay(name.c_str())) {}
  ~Connection() {
    if (display != nullptr) XCloseDisplay(display);
  }
};

}  // namespace

Status lock_keyboard_group(const std::string& display, int group) {
  Connection c(display);
  if (c.display == nullptr) return fail("cannot open X display " + display);
  if (!XkbLockGroup(c.display, XkbUseCoreKbd, static_cast<unsigned>(group))) return fail("XkbLockGroup failed");
  XSync(c.display, False);
  return {};
}

Result<int> locked_keyboard_group(const std::string& display) {
  Connection c(display);
  if (c.display == nullptr) return fail("cannot open X display " + display);
  XkbStateRec state{};
  if (XkbGetState(c.display, XkbUseCoreKbd, &state) != Success) return fail("XkbGetState failed");
  return static_cast<int>(state.locked_group);
}

}  // namespace vellora::testing_support
