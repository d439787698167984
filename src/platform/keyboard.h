// Synthetic keyboard input into the window that holds the keyboard focus.
//
//   auto keyboard = platform::create_keyboard();   // fails without a display or XTest
//   if (keyboard) (*keyboard)->type_text("Merhaba dünya");
//
// The Linux back-end types through XTest on a connection of its own. A
// character on the current keymap is typed with its own key (with Shift when
// needed); the others are bound to spare keycodes for the length of the call,
// a batch at a time, and the keymap is restored afterwards. The keymap only
// changes again once the focused window has handled the keys typed so far
// (it answers a _NET_WM_PING; windows that take no pings get a pause).
// Caps Lock and a locked second layout group are lifted while typing and put
// back. A line feed types Return and a tab Tab; other control characters are
// not typed, and an invalid UTF-8 sequence types U+FFFD.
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

// What a back-end provides for this service and for accessibility_trusted
// (platform/backend.h).
class KeyboardBackend {
 public:
  virtual ~KeyboardBackend() = default;
  virtual Result<std::unique_ptr<Keyboard>> create_keyboard() = 0;
  virtual bool accessibility_trusted() = 0;
};

}  // namespace vellora::platform
