// Typing on the headless back-end: every text is recorded, nothing reaches a
// display. Also the answer of platform::accessibility_trusted.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vellora::platform::headless {

// The texts typed since the last reset, one entry per type_text call.
std::vector<std::string> typed_texts();
// How many synthesisers were created since the last reset.
int keyboards_created();
// When set, type_text fails with this cause (and types nothing).
void set_typing_error(std::optional<std::string> cause);
// Forgets what was typed and created, and clears the typing error.
void reset_keyboard();

// The answer of accessibility_trusted (true until set). While it is false,
// create_keyboard fails too.
void set_accessibility_trusted(bool trusted);

}  // namespace vellora::platform::headless
