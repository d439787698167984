#include "platform/linux/keyboard_state.h"

namespace vellora::platform::linux {

Locks read_locks(Display* d) {
  Locks locks;
  if (!has_xkb(d)) return locks;
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return locks;
  locks.caps = (state.locked_mods & LockMask) != 0;
  locks.group = state.locked_group;
  locks.other_mods = state.locked_mods & ~static_cast<unsigned>(LockMask);
  return locks;
}

void lift_shift_keys(Display* d, const std::vector<KeyCode>& shift_keys) {
  char down[32] = {};
  XQueryKeymap(d, down);
  for (KeyCode code : shift_keys) {
    if ((down[code / 8] >> (code % 8)) & 1) XTestFakeKeyEvent(d, code, False, CurrentTime);
  }
}

namespace {

bool has_xinput2(Display* d) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return false;
  int major = 2, minor = 0;
  return XIQueryVersion(d, &major, &minor) == Success;
}

// The server marks its XTest devices with this property.
bool is_xtest_device(Display* d, int device) {
  const Atom marked = XInternAtom(d, "XTEST Device", True);
  if (marked == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool got = XIGetProperty(d, device, marked, 0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                                 &data) == Success;
  const bool xtest = got && format == 8 && count == 1 && data[0] != 0;
  if (data != nullptr) XFree(data);
  return xtest;
}

}  // namespace

void restate(Display* d, unsigned unused_modifier, unsigned locked_mods) {
  if (!has_xkb(d)) return;
  const unsigned now = locked_mods & unused_modifier;
  XkbLockModifiers(d, XkbUseCoreKbd, unused_modifier, now ^ unused_modifier);
  XkbLockModifiers(d, XkbUseCoreKbd, unused_modifier, now);
}

KeyboardSource read_keyboard_source(X11Connection& c) {
  Display* d = c.get();
  KeyboardSource out;
  if (!has_xinput2(d)) return out;
  // The core keyboard is the master paired with this client's pointer.
  int pointer = 0;
  if (!XIGetClientPointer(d, None, &pointer)) return out;
  int count = 0;
  XIDeviceInfo* masters = XIQueryDevice(d, XIAllMasterDevices, &count);
  if (masters == nullptr) return out;
  int keyboard = 0;
  for (int i = 0; i < count; ++i) {
    if (masters[i].deviceid == pointer) keyboard = masters[i].attachment;
  }
  for (int i = 0; i < count; ++i) {
    if (masters[i].deviceid != keyboard) continue;
    for (int k = 0; k < masters[i].num_classes; ++k) {
      if (masters[i].classes[k]->type == XIKeyClass) out.device = masters[i].classes[k]->sourceid;
    }
  }
  XIFreeDeviceInfo(masters);
  if (out.device == keyboard) out.device = 0;
  if (out.device != 0) out.xtest = is_xtest_device(d, out.device);
  XSync(d, False);
  (void)c.take_error();  // a device gone in the meantime is no typing error
  return out;
}

void press_on_device(X11Connection& c, int device, KeyCode code) {
  Display* d = c.get();
  if (XDevice* opened = XOpenDevice(d, static_cast<XID>(device))) {
    XTestFakeDeviceKeyEvent(d, opened, code, True, nullptr, 0, CurrentTime);
    XTestFakeDeviceKeyEvent(d, opened, code, False, nullptr, 0, CurrentTime);
    XCloseDevice(d, opened);
  }
  XSync(d, False);
  (void)c.take_error();  // gone (unplugged) in the meantime
}

}  // namespace vellora::platform::linux
