// The global hot-key that starts and stops dictation.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/app.h"

namespace vellora::hotkey {

// Parses the accelerator and makes it the application's one global
// shortcut, replacing any other. (`register` is a keyword, hence the name.)
Status register_hotkey(const platform::AppHandle& app, const std::string& accelerator);

// The accelerator with macOS key symbols: "Alt+Super+KeyD" -> "⌥⌘D".
std::string display(std::string_view accelerator);

}  // namespace vellora::hotkey
