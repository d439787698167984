// The global hot-key that starts and stops dictation.
#pragma once

#include <string>
#include <string_view>

namespace vellora::hotkey {

// The accelerator with macOS key symbols: "Alt+Super+KeyD" -> "⌥⌘D".
std::string display(std::string_view accelerator);

}  // namespace vellora::hotkey
