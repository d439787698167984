/*
 * Reads the core keyboard's XKB state and uses XInput 2 device queries with XTest fake events to
 * manage which device feeds the core keyboard. `core_keyboard` finds the master keyboard paired
 * with this client's pointer, `is_xtest_device` tells XTest's slave from the user's by a server
 * property, and `is_down` tests one keycode in a 32-byte, 256-bit keymap. These helpers let the
 * public functions lift keys only XTest holds, report the last key's source device, and move the
 * core keyboard without delivering a key. The functions that take an `X11Connection` end with
 * `XSync` and then discard the pending error, so a device unplugged meanwhile does not surface.
 */
#include "platform/linux/keyboard_state.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace vellora::platform::linux {

// Returns a default, plain state when XKB is missing or the query fails.
KeyboardState read_state(Display* d) {
  KeyboardState out;
  if (!has_xkb(d)) return out;
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return out;
  out.locks.caps = (state.locked_mods & LockMask) != 0;
  out.locks.group = state.locked_group;
  // Caps Lock is split out of the locked modifiers: with `locked_mods` = LockMask|Mod2Mask, `caps`
  // is true and `other_mods` is Mod2Mask.
  out.locks.other_mods = state.locked_mods & ~static_cast<unsigned>(LockMask);
  out.held_mods = state.base_mods;
  out.held_group = static_cast<short>(state.base_group);  // a group shift may be negative
  out.latched_mods = state.latched_mods;
  out.latched_group = static_cast<short>(state.latched_group);
  return out;
}

namespace {

bool has_xinput2(Display* d) {
  int major = 2, minor = 0;
  return XIQueryVersion(d, &major, &minor) == Success;  // NoSuchExtension without XInput
}

// The server marks its XTest devices with this property.
bool is_xtest_device(Display* d, int device) {
  // With only_if_exists True the lookup returns None when the atom was never interned, so no
  // device can carry the property.
  const Atom marked = XInternAtom(d, "XTEST Device", True);
  if (marked == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool got = XIGetProperty(d, device, marked, 0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                                 &data) == Success;
  // The format and count checks run before `data[0]`, so the byte is read only when exactly one
  // 8-bit item came back.
  const bool xtest = got && format == 8 && count == 1 && data[0] != 0;
  if (data != nullptr) XFree(data);
  return xtest;
}

// The master keyboard that this client's keys go to: the one paired with
// its pointer. 0 when the server cannot tell.
int core_keyboard(Display* d, const XIDeviceInfo* devices, int count) {
  int pointer = 0;
  if (!XIGetClientPointer(d, None, &pointer)) return 0;
  for (int i = 0; i < count; ++i) {
    // For a master pointer, `attachment` is its paired master keyboard.
    if (devices[i].deviceid == pointer) return devices[i].attachment;
  }
  return 0;
}

// Adds the keys held down on one device to `down`.
void add_keys_down(Display* d, int device, char (&down)[32]) {
  // Silently adds nothing when the device cannot be opened.
  XDevice* opened = XOpenDevice(d, static_cast<XID>(device));
  if (opened == nullptr) return;
  if (XDeviceState* state = XQueryDeviceState(d, opened)) {
    XInputClass* cls = state->data;
    for (int i = 0; i < state->num_classes; ++i) {
      if (cls->c_class == KeyClass) {
        const auto* keys = reinterpret_cast<XKeyState*>(cls);
        // OR-ing lets several devices accumulate into one keymap.
        for (int b = 0; b < 32; ++b) down[b] = static_cast<char>(down[b] | keys->keys[b]);
      }
      // Input classes are variable-length records packed back to back; each one's `length` steps
      // to the next.
      cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
    }
    XFreeDeviceState(state);
  }
  XCloseDevice(d, opened);
}

// Keycode 50, for example, is bit 2 of byte 6.
bool is_down(const char (&down)[32], KeyCode code) { return ((down[code / 8] >> (code % 8)) & 1) != 0; }

}  // namespace

void lift_leftover_keys(X11Connection& c, const std::vector<KeyCode>& keys) {
  Display* d = c.get();
  if (!has_xinput2(d)) return;  // nothing tells the user's keys from XTest's
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  if (devices == nullptr) return;
  const int core = core_keyboard(d, devices, count);
  char xtest[32] = {}, users[32] = {};
  for (int i = 0; i < count; ++i) {
    const XIDeviceInfo& device = devices[i];
    // Only slave keyboards attached to this client's master keyboard count, each sorted into
    // XTest's keymap or the user's.
    if (device.use != XISlaveKeyboard || device.attachment != core) continue;
    add_keys_down(d, device.deviceid, is_xtest_device(d, device.deviceid) ? xtest : users);
  }
  XIFreeDeviceInfo(devices);
  for (KeyCode code : keys) {
    // A key the user also holds stays down.
    if (is_down(xtest, code) && !is_down(users, code)) XTestFakeKeyEvent(d, code, False, CurrentTime);
  }
  XSync(d, False);
  (void)c.take_error();  // a device gone in the meantime is no typing error
}

// `XQueryKeymap` reports keys down on any keyboard; the result keeps the order of `keys`,
// duplicates included.
std::vector<KeyCode> held_down(Display* d, const std::vector<KeyCode>& keys) {
  char down[32] = {};
  XQueryKeymap(d, down);
  std::vector<KeyCode> out;
  std::ranges::copy_if(keys, std::back_inserter(out), [&](KeyCode code) { return is_down(down, code); });
  return out;
}

void restate(Display* d, unsigned unused_modifier, unsigned locked_mods) {
  if (!has_xkb(d)) return;
  const unsigned now = locked_mods & unused_modifier;
  // The first call flips the `unused_modifier` bits to the opposite of their current lock and the
  // second restores them: with Mod3 unlocked, `now` is 0, so Mod3 is locked and then unlocked
  // again.
  XkbLockModifiers(d, XkbUseCoreKbd, unused_modifier, now ^ unused_modifier);
  XkbLockModifiers(d, XkbUseCoreKbd, unused_modifier, now);
}

KeyboardSource read_keyboard_source(X11Connection& c) {
  Display* d = c.get();
  KeyboardSource out;
  if (!has_xinput2(d)) return out;
  int count = 0;
  XIDeviceInfo* masters = XIQueryDevice(d, XIAllMasterDevices, &count);
  if (masters == nullptr) return out;
  const int keyboard = core_keyboard(d, masters, count);
  for (int i = 0; i < count; ++i) {
    if (masters[i].deviceid != keyboard) continue;
    for (int k = 0; k < masters[i].num_classes; ++k) {
      // Reads the key class's `sourceid`, the slave that sent the last key; if several key classes
      // appear, the last one wins.
      if (masters[i].classes[k]->type == XIKeyClass) out.device = masters[i].classes[k]->sourceid;
    }
  }
  XIFreeDeviceInfo(masters);
  if (out.device == keyboard) out.device = 0;  // no key yet since the server started
  if (out.device != 0) out.xtest = is_xtest_device(d, out.device);
  (void)c.take_error();  // a device gone in the meantime is no typing error
  return out;
}

namespace {

// The highest keycode that no keyboard holds down (0 when every one is).
KeyCode keycode_not_down(Display* d) {
  char down[32] = {};
  XQueryKeymap(d, down);
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  // Scans from the highest keycode down and returns the first one not down.
  for (int code = max; code >= min; --code) {
    if (!is_down(down, static_cast<KeyCode>(code))) return static_cast<KeyCode>(code);
  }
  return 0;
}

}  // namespace

void move_core_keyboard_to_xtest(X11Connection& c) {
  Display* d = c.get();
  // When every key is down nothing is sent, but the sync and error discard still run.
  if (const KeyCode code = keycode_not_down(d)) XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
  (void)c.take_error();
}

void move_core_keyboard_to(X11Connection& c, int device) {
  Display* d = c.get();
  const KeyCode code = keycode_not_down(d);
  // Unlike the XTest variant, this returns before syncing when every key is down.
  if (code == 0) return;
  if (XDevice* opened = XOpenDevice(d, static_cast<XID>(device))) {
    XTestFakeDeviceKeyEvent(d, opened, code, False, nullptr, 0, CurrentTime);
    XCloseDevice(d, opened);
  }
  XSync(d, False);
  (void)c.take_error();  // gone (unplugged) in the meantime
}

}  // namespace vellora::platform::linux
