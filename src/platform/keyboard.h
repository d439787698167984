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
//
// The headless back-end records every typed text (see headless:: below).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

namespace headless {

// The texts typed since the last reset, one entry per type_text call.
std::vector<std::string> typed_texts();
// How many synthesisers were created since the last reset.
int keyboards_created();
// When set, type_text fails with this cause (and types nothing).
void set_typing_error(std::optional<std::string> cause);
// Forgets what was typed and created, and clears the typing error.
void reset_keyboard();

}  // namespace headless
}  // namespace vellora::platform
