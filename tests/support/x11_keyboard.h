// The keyboard state of an X server, for tests of typing (xdotool puts the
// layout group back after each of its own key presses, so it cannot).
#pragma once

#include <string>

#include "core/error.h"

namespace vellora::testing_support {

// Locks the keyboard's layout group (0 is the first).
Status lock_keyboard_group(const std::string& display, int group);

// The locked layout group.
Result<int> locked_keyboard_group(const std::string& display);

}  // namespace vellora::testing_support
