/*
 * Drives an X server's keyboard state for tests through Xlib, XKB, XInput 2 and XTest, most calls
 * on a short-lived connection of their own. Setters go through change_state, which sends one
 * request and syncs, so the change has taken effect before the call returns; getters read the core
 * keyboard's XKB state the same way. Key events are sent as from the server's non-XTest slave
 * keyboard. ShortcutGrab and MappingChanges instead keep one connection open for their lifetime
 * and count events queued on it after a sync round trip.
 */
#include "support/x11_keyboard.h"

// After the project's headers: Xlib defines Status as a macro.
#include <algorithm>
#include <functional>
#include <initializer_list>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace vellora::testing_support {
namespace {

// Owns a display opened by name; display stays null when XOpenDisplay fails, so every user checks
// it, and the destructor closes only an open one.
struct Connection {
  Display* display;
  explicit Connection(const std::string& name) : display(XOpenDisplay(name.c_str())) {}
  ~Connection() {
    if (display != nullptr) XCloseDisplay(display);
  }
};

// Sends one request to change the keyboard state on a connection of its
// own, and waits until the server has handled it.
Status change_state(const std::string& display, const char* request, const std::function<Bool(Display*)>& send) {
  Connection c(display);
  if (c.display == nullptr) return fail("cannot open X display " + display);
  if (!send(c.display)) return fail(std::string(request) + " failed");
  // XSync waits for the server's reply, so a later connection reading the state already sees this
  // change.
  XSync(c.display, False);
  return {};
}

Result<XkbStateRec> keyboard_state(const std::string& display) {
  Connection c(display);
  if (c.display == nullptr) return fail("cannot open X display " + display);
  XkbStateRec state{};
  // Any result other than Success becomes an error; the zero-initialised record is returned only
  // on success.
  if (XkbGetState(c.display, XkbUseCoreKbd, &state) != Success) return fail("XkbGetState failed");
  return state;
}

}  // namespace

Status lock_keyboard_group(const std::string& display, int group) {
  return change_state(display, "XkbLockGroup",
                      [&](Display* d) { return XkbLockGroup(d, XkbUseCoreKbd, static_cast<unsigned>(group)); });
}

Result<int> locked_keyboard_group(const std::string& display) {
  auto state = keyboard_state(display);
  if (!state) return fail(state.error());
  return static_cast<int>(state->locked_group);
}

Result<unsigned> held_modifiers(const std::string& display) {
  auto state = modifier_state(display);
  if (!state) return fail(state.error());
  return state->held;
}

Result<ModifierState> modifier_state(const std::string& display) {
  auto state = keyboard_state(display);
  if (!state) return fail(state.error());
  // XKB's base modifiers, those set by keys held down, become `held`.
  return ModifierState{state->base_mods, state->latched_mods, state->locked_mods,
                       static_cast<short>(state->latched_group)};
}

Status lock_modifiers(const std::string& display, unsigned mask, bool locked) {
  // Only the bits in `mask` change: with mask 0x10, locked sets that bit and unlocked clears it,
  // and every other modifier is left as it was.
  return change_state(display, "XkbLockModifiers",
                      [&](Display* d) { return XkbLockModifiers(d, XkbUseCoreKbd, mask, locked ? mask : 0); });
}

Status latch_modifiers(const std::string& display, unsigned mask, bool latched) {
  return change_state(display, "XkbLatchModifiers",
                      [&](Display* d) { return XkbLatchModifiers(d, XkbUseCoreKbd, mask, latched ? mask : 0); });
}

Status latch_group(const std::string& display, int group) {
  return change_state(display, "XkbLatchGroup",
                      [&](Display* d) { return XkbLatchGroup(d, XkbUseCoreKbd, static_cast<unsigned>(group)); });
}

namespace {

// Sends key events as from the server's own keyboard device (not XTest's).
Status users_key_events(const std::string& display, int keycode, std::initializer_list<bool> presses) {
  Connection c(display);
  if (c.display == nullptr) return fail("cannot open X display " + display);
  // Announces XI 2.0 to the server; a server without XInput 2 fails here.
  int major = 2, minor = 0;
  if (XIQueryVersion(c.display, &major, &minor) != Success) return fail("no XInput 2");
  // The keyboard that is not XTest's (Xvfb's own).
  const Atom xtest = XInternAtom(c.display, "XTEST Device", False);
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(c.display, XIAllDevices, &count);
  int keyboard = 0;
  // Stops at the first slave keyboard that has no "XTEST Device" property.
  for (int i = 0; i < count && keyboard == 0; ++i) {
    if (devices[i].use != XISlaveKeyboard) continue;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads at most one item of that property; `type` stays None when the device lacks it.
    XIGetProperty(c.display, devices[i].deviceid, xtest, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                  &data);
    if (type == None) keyboard = devices[i].deviceid;
    if (data != nullptr) XFree(data);
  }
  XIFreeDeviceInfo(devices);
  // Device id 0 is XI's all-devices id, never a real slave, so it marks "none found".
  if (keyboard == 0) return fail("the X server has no keyboard of its own");
  XDevice* device = XOpenDevice(c.display, static_cast<XID>(keyboard));
  if (device == nullptr) return fail("cannot open the X server's keyboard");
  for (bool press : presses) {
    // One event per entry, in order: {true, false} is a press, then its release.
    XTestFakeDeviceKeyEvent(c.display, device, static_cast<unsigned>(keycode), press, nullptr, 0, CurrentTime);
  }
  XCloseDevice(c.display, device);
  // Closing the device and syncing make the server handle the events before this returns.
  XSync(c.display, False);
  return {};
}

}  // namespace

Status press_users_key(const std::string& display, int keycode) {
  return users_key_events(display, keycode, {true, false});
}

Status hold_users_key(const std::string& display, int keycode) { return users_key_events(display, keycode, {true}); }

Status let_go_users_key(const std::string& display, int keycode) {
  return users_key_events(display, keycode, {false});
}

Result<std::unique_ptr<ShortcutGrab>> ShortcutGrab::grab(const std::string& display, int keycode,
                                                         unsigned modifiers) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return fail("cannot open X display " + display);
  // The object owns the connection from here, so its destructor closes it on every later path.
  std::unique_ptr<ShortcutGrab> grab(new ShortcutGrab(d));
  // Asynchronous modes keep the keyboard and pointer from freezing when the grab fires; the key
  // fires only with exactly these modifiers.
  XGrabKey(d, keycode, modifiers, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  return grab;
}

ShortcutGrab::~ShortcutGrab() { XCloseDisplay(static_cast<Display*>(display_)); }

int ShortcutGrab::fired() {
  auto* d = static_cast<Display*>(display_);
  // Syncing first queues every event the server sent before this call.
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    // Only KeyPress events count, and fired_ keeps accumulating across calls.
    if (ev.type == KeyPress) ++fired_;
  }
  return fired_;
}

Result<std::unique_ptr<MappingChanges>> MappingChanges::watch(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return fail("cannot open X display " + display);
  std::unique_ptr<MappingChanges> watcher(new MappingChanges(d));
  int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  // Fills event_base_, the type every XKB event arrives with, which notifications() compares
  // against.
  if (!XkbQueryExtension(d, &opcode, &watcher->event_base_, &error, &major, &minor)) return fail("no XKB");
  XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
  // The last key written back as it is: one request's notifications.
  XkbDescPtr xkb = XkbGetMap(d, XkbKeySymsMask, XkbUseCoreKbd);
  if (xkb == nullptr) return fail("cannot read the keyboard mapping");
  XkbMapChangesRec same{};
  same.changed = XkbKeySymsMask;
  // The highest keycode's symbols are written back unchanged.
  same.first_key_sym = xkb->max_key_code;
  same.num_key_syms = 1;
  XkbChangeMap(d, xkb, &same);
  XkbFreeKeyboard(xkb, 0, True);
  // Counts and drains the notifications of that request, so the first take() misses them; at least
  // 1, so take() never divides by zero.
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
    // XKB events share one event type and tell their kind in xkb_type, read through XkbAnyEvent.
    if (ev.type == event_base_ && reinterpret_cast<XkbAnyEvent&>(ev).xkb_type == XkbMapNotify) ++count;
  }
  return count;
}

// Rounds up: with 3 notifications per request, 7 notifications give (7 + 2) / 3 = 2 requests, and
// none give 0.
int MappingChanges::take() { return (notifications() + per_request_ - 1) / per_request_; }

}  // namespace vellora::testing_support
