#include "support/x11_keyboard.h"

// After the project's headers: Xlib defines Status as a macro.
#include <algorithm>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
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

Result<unsigned> held_modifiers(const std::string& display) {
  Connection c(display);
  if (c.display == nullptr) return fail("cannot open X display " + display);
  XkbStateRec state{};
  if (XkbGetState(c.display, XkbUseCoreKbd, &state) != Success) return fail("XkbGetState failed");
  return static_cast<unsigned>(state.base_mods);
}

Status press_users_key(const std::string& display, int keycode) {
  Connection c(display);
  if (c.display == nullptr) return fail("cannot open X display " + display);
  int major = 2, minor = 0;
  if (XIQueryVersion(c.display, &major, &minor) != Success) return fail("no XInput 2");
  // The keyboard that is not XTest's (Xvfb's own).
  const Atom xtest = XInternAtom(c.display, "XTEST Device", False);
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(c.display, XIAllDevices, &count);
  int keyboard = 0;
  for (int i = 0; i < count && keyboard == 0; ++i) {
    if (devices[i].use != XISlaveKeyboard) continue;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XIGetProperty(c.display, devices[i].deviceid, xtest, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                  &data);
    if (type == None) keyboard = devices[i].deviceid;
    if (data != nullptr) XFree(data);
  }
  XIFreeDeviceInfo(devices);
  if (keyboard == 0) return fail("the X server has no keyboard of its own");
  XDevice* device = XOpenDevice(c.display, static_cast<XID>(keyboard));
  if (device == nullptr) return fail("cannot open the X server's keyboard");
  XTestFakeDeviceKeyEvent(c.display, device, static_cast<unsigned>(keycode), True, nullptr, 0, CurrentTime);
  XTestFakeDeviceKeyEvent(c.display, device, static_cast<unsigned>(keycode), False, nullptr, 0, CurrentTime);
  XCloseDevice(c.display, device);
  XSync(c.display, False);
  return {};
}

Result<std::unique_ptr<MappingChanges>> MappingChanges::watch(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return fail("cannot open X display " + display);
  std::unique_ptr<MappingChanges> watcher(new MappingChanges(d));
  int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(d, &opcode, &watcher->event_base_, &error, &major, &minor)) return fail("no XKB");
  XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
  // The last key written back as it is: one request's notifications.
  XkbDescPtr xkb = XkbGetMap(d, XkbKeySymsMask, XkbUseCoreKbd);
  if (xkb == nullptr) return fail("cannot read the keyboard mapping");
  XkbMapChangesRec same{};
  same.changed = XkbKeySymsMask;
  same.first_key_sym = xkb->max_key_code;
  same.num_key_syms = 1;
  XkbChangeMap(d, xkb, &same);
  XkbFreeKeyboard(xkb, 0, True);
  watcher->per_request_ = std::max(watcher->notifications(), 1);
  return watcher;
}

MappingChanges::~MappingChanges() { XCloseDisplay(static_cast<Display*>(display_)); }

int MappingChanges::notifications() {
  auto* d = static_cast<Display*>(display_);
  // The round trip's answer comes after every event sent before it.
  XSync(d, False);
  int count = 0;
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == event_base_ && reinterpret_cast<XkbAnyEvent&>(ev).xkb_type == XkbMapNotify) ++count;
  }
  return count;
}

int MappingChanges::take() { return (notifications() + per_request_ - 1) / per_request_; }

}  // namespace vellora::testing_support
