// Windows of an X server as a window manager handles them, for tests that
// run without one.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace vellora::testing_support {

// The shown window whose title is exactly `title` (of DISPLAY), else none.
std::optional<unsigned long> shown_window_titled(const std::string& title);

// Asks the window to close as a window manager does when its close button
// is clicked: a WM_DELETE_WINDOW message. The window decides what happens.
Status request_window_close(const std::string& display, unsigned long window);

}  // namespace vellora::testing_support
