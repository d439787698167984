// The global hot-key that starts and stops dictation.
//
//   hotkey::register_hotkey(app, "Alt+Super+KeyD");   // setup, set_hotkey
//   hotkey::toggle_dictation(app);                     // a press, the toggle_dictation command
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "platform/app.h"
#include "shell/dictation_sessions.h"
#include "shell/dictation_start.h"

namespace vellora::hotkey {

inline constexpr std::string_view DEFAULT_ACCELERATOR = "Alt+Super+KeyD";

// The accelerator with macOS key symbols: "Alt+Super+KeyD" -> "⌥⌘D".
std::string display(std::string_view accelerator);

// Parses the accelerator, removes every shortcut the application holds and
// registers this one; its presses toggle dictation. (`register` itself is a
// keyword.) Errors:
//   "geçersiz kısayol '{text}': {parser error:?}"  nothing changed
//   "kısayol kaydedilemedi: {service error:?}"      no shortcut registered
Status register_hotkey(const platform::AppHandle& app, const std::string& accelerator);

// Stops a running session (the tray shows idle at once) or starts one, each
// on a worker thread of its own. Event-loop thread.
void toggle_dictation(const platform::AppHandle& app);

// The workers' bodies.
void hotkey_start_worker(const platform::AppHandle& app, const StartInputs& inputs);
// The stop worker stops the session its press stopped, and no later one.
void hotkey_stop_worker(const platform::AppHandle& app, const dictation::StopRequest& request);

// The get_hotkey command: {"accelerator": stored text, "display": its symbols}.
nlohmann::json get_hotkey();

// The set_hotkey command: registers the text as given and stores it. Errors:
// "kısayol boş olamaz" for a blank text, else those of register_hotkey.
Status set_hotkey(const platform::AppHandle& app, const std::string& accelerator);

}  // namespace vellora::hotkey
