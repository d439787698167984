// The keyboard state (locks, latches and what the user holds) as typing
// finds it, and as other clients learn it.
//
// The server keeps one state for the core keyboard, fed by every keyboard
// device: XTest's, which typing sends its keys from, and the user's own. A
// modifier the user holds or has latched applies to typed keys as much as
// to theirs, and XTest letting go of a key the user holds lets go of it for
// the core keyboard too (so typing never does).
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
// Num Lock or Caps Lock. So typing makes a change of the state (`restate`)
// after each of these, before the next key: it moves the core keyboard to
// XTest's device itself before its first key where the locks need it, and
// at the end of every call that moved the core keyboard away from the
// user's device it hands it back, followed by a change of the state where
// the locks need one, so that the user's own keys give what their locks say.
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

// The state as one question to the server answers it.
struct KeyboardState {
  Locks locks;
  unsigned held_mods = 0;  // set by keys held down
  int held_group = 0;      // added by a group-shift key held down
  unsigned latched_mods = 0;  // latched for the next key (sticky keys)
  int latched_group = 0;
};

KeyboardState read_state(Display* display);
inline Locks read_locks(Display* display) { return read_state(display).locks; }

// Lifts those of `keys` that XTest's device holds down and no keyboard of
// the user's does: a typing process that died in the middle of a text
// leaves its Shift down there. A key the user holds stays down.
void lift_leftover_keys(X11Connection& connection, const std::vector<KeyCode>& keys);

// Those of `keys` that some keyboard holds down now.
std::vector<KeyCode> held_down(Display* display, const std::vector<KeyCode>& keys);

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

  // A keyboard of the user's, which typing hands the core keyboard back to.
  bool users() const { return device != 0 && !xtest; }
};

KeyboardSource read_keyboard_source(X11Connection& connection);

// Makes the core keyboard follow XTest's device, or `device` (a keyboard of
// the user's), without any client receiving a key: a key that is not down
// is let go of as if on that device. The server moves the core keyboard to
// the device all the same (and announces its mapping as a new keyboard), but
// passes the event on to nobody, as the key was not down. Quiet when the
// device has gone.
void move_core_keyboard_to_xtest(X11Connection& connection);
void move_core_keyboard_to(X11Connection& connection, int device);

}  // namespace vellora::platform::linux
