// The keyboard state (locks and held modifiers) as typing finds it, and as
// other clients learn it.
//
// Qt keeps a keyboard state of its own and does not read the group or the
// locked modifiers from a key event: it follows the server's state
// notifications. Whenever it hears of a new keyboard mapping it starts that
// state afresh, with the first group and no modifier, and takes the real one
// again only from the next change of the state. It hears of one when the
// mapping changes (a binding written, a layout reloaded by the user) and
// when the core keyboard changes devices: the X server gives the core
// keyboard the mapping of the device that sent the last key and announces it
// as a new keyboard, so typing's first key (from XTest's device) and the
// user's next key (from their keyboard) each count as one. Until the state
// changes, a Qt window then reads every key in the first group and without
// Num Lock. So typing makes a change of the state (`restate`) after each of
// these, before the next key, and at the end of a call it hands the core
// keyboard back to the user's device itself, followed by a change of the
// state, so that the user's own keys give their group's letters too.
#pragma once

#include "platform/linux/x11_connection.h"  // first: see there

#include <vector>

namespace vellora::platform::linux {

// The keyboard's locks.
struct Locks {
  bool caps = false;
  int group = 0;
  unsigned other_mods = 0;  // locked modifiers other than Caps Lock

  // What a client that starts its state afresh assumes.
  bool plain() const { return !caps && group == 0 && other_mods == 0; }
};

Locks read_locks(Display* display);

// Lifts the Shift keys that are down through XTest, as a typing process that
// died in the middle of a text leaves them; a key the user holds on a
// keyboard of their own stays down (XTest only lifts its own keys).
void lift_shift_keys(Display* display, const std::vector<KeyCode>& shift_keys);

// Makes a change of the state that every client hears, and leaves the state
// as it was: locks `unused_modifier` and lifts it again (or the other way
// round, as `locked_mods`, the modifiers locked now, have it), with no key in
// between.
void restate(Display* display, unsigned unused_modifier, unsigned locked_mods);

// The device whose mapping the core keyboard has: the one that sent the
// last key.
struct KeyboardSource {
  int device = 0;      // 0 when the server cannot tell (no XInput 2)
  bool xtest = false;  // XTest's device, the one typing sends its keys from
};

KeyboardSource read_keyboard_source(X11Connection& connection);

// Presses and releases `code` (a key without symbols) as if on `device`, so
// that the core keyboard follows that device again. Quiet when the device
// has gone.
void press_on_device(X11Connection& connection, int device, KeyCode code);

}  // namespace vellora::platform::linux
