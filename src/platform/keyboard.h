// Synthetic keyboard input into the window that holds the keyboard focus.
//
//   auto keyboard = platform::create_keyboard();   // fails without a display or XTest
//   if (keyboard) (*keyboard)->type_text("Merhaba dünya");
//   ...
//   platform::give_back_bound_keys();               // at every orderly end of the program
//
// The Linux back-end types through XTest on a connection of its own. A
// character that the current layout has in any of its groups (with or
// without Shift) is typed with that key, the group locked for it: a user of
// "us,ru" or "ru,us" gets both alphabets from their own keys, and the
// mapping is left alone. The others are bound to spare keycodes, two to a
// keycode and group (without and with Shift), and stay bound from call to
// call until the place is needed for another character (the least recently
// used gives way) or the program ends: a dictation in one language binds its
// letters once. The bindings a stretch of text needs are written in one
// request. A keycode is bound anew only once the window that received the
// keys typed with it has handled them: a window that takes _NET_WM_PING says
// so by its answer, awaited up to 30 s (then the call fails); one that takes
// no pings gets half a second, so such a window stopped for longer in the
// middle of a text with more characters off the layout than places can
// still read a key with the next binding. Keycodes a layout reload emptied
// are spare again at once; only when the keymap has no free keycode are a
// few keys the text does not need borrowed for the call and given back after
// it. Every keycode held is recorded on the display, so that bindings left
// by a typing process that died at any point are taken over by the next one;
// a keycode is claimed under a server grab, so two typing processes at once
// never bind the same one.
// The user may be using the keyboard while a call types. No key is typed
// while they hold a modifier that would make shortcuts of the keys
// (Control, Alt, Super, Meta, Hyper, or any other a key sets besides the
// following) or change them (Shift, Caps Lock, Num Lock, AltGr or a group
// shift, each only where it changes a key of the text): before each batch of
// at most 8 keys the call waits until they let go, and one still held after
// 5 s ends the call with an error that names the key ("Control_L still held
// down after 5 s: the rest of the text is not typed"); nothing more is
// typed. A key the user holds is never pressed or let go for them (XTest
// letting go of a key would let go of it for the core keyboard). Caps Lock,
// a locked shortcut modifier and a latch (sticky keys) are lifted while
// typing and put back, with the locked group, at the end of each call; no
// key of typing's is held while a call waits, and a call first lets go of a
// Shift that a typing process left down on XTest's device when it died.
// Qt reads keys in the first group and without locks after it hears of a
// new keyboard mapping (a binding, a layout reload, or the core keyboard
// passing between the user's keyboard and XTest's device) until the
// keyboard state changes, so a call makes such a change after each where
// the locks need one, and every call whose keys moved the core keyboard
// away from the user's keyboard ends by handing it back, so that the user's
// next keys read their locks. The core keyboard is moved by letting go of a
// key that is not down, which no window receives (a web page sees no key
// event).
// A line feed types Return and a tab Tab; other control characters are not
// typed, and an invalid UTF-8 sequence types U+FFFD.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.h"

namespace vellora::platform {

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Types the text as Unicode text input, exactly as given.
  virtual Status type_text(std::string_view text) = 0;
};

// A new synthesiser with its default settings.
Result<std::unique_ptr<Keyboard>> create_keyboard();

// Gives back the spare keycodes that typing keeps bound, once the windows
// that received keys typed with them have handled those (waiting a moment
// at most; the rest stay bound and recorded, and the next typing process
// takes them over). Quiet, and a no-op when nothing is bound; a later call
// binds again.
void give_back_bound_keys();

// What a back-end provides for this service and for accessibility_trusted
// (platform/backend.h).
class KeyboardBackend {
 public:
  virtual ~KeyboardBackend() = default;
  virtual Result<std::unique_ptr<Keyboard>> create_keyboard() = 0;
  virtual bool accessibility_trusted() = 0;
  // Back-ends that bind nothing need not give anything back.
  virtual void give_back_bound_keys() {}
};

}  // namespace vellora::platform
