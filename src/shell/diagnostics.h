// The application's log: a text file in the user's Logs folder and the last
// 200 lines in memory, for the window and the diagnostics report.
//
//   diagnostics::init();                 // first thing in main
//   diagnostics::install_panic_hook();   // right after
//   diagnostics::log("[startup] model hazır: true");
//
// Only occasional events are logged: every line runs `date` once for its
// time stamp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vellora::diagnostics {

// The version shown by the window, the tray's status line and the log banner.
inline constexpr std::string_view VERSION = "0.3.0";

// At most this many recent lines are kept in memory.
inline constexpr std::size_t RING_CAPACITY = 200;

// A log larger than this is moved to vellora.log.1 at start-up.
inline constexpr std::uintmax_t ROTATE_ABOVE_BYTES = 10 * 1024 * 1024;

// Opens the log: creates its folder, rotates a log above 10 MiB, opens the
// file for appending and logs the banner. Failures are ignored; the log then
// lives in memory only.
void init();

// Puts a handler in front of the process's panic hook that logs the panic
// ("PANIK [thread] message @ location" and the stack trace) before handing
// it on, and a std::terminate handler that reports fatal failures outside
// the named threads (an exception escaping main, …) the same way.
void install_panic_hook();

// Appends "[time] message" to the ring and, when open, the file. Callable
// from any thread; never fails, prints nothing.
void log(std::string_view message);

// The local time as "2026-03-01 09:05:07", from the `date` command; empty
// when it cannot be run.
std::string now_iso();

// $HOME/Library/Logs/Vellora/vellora.log.
std::filesystem::path log_path();

// A copy of the recent lines, oldest first.
std::vector<std::string> recent_logs();

// Opens the log folder in the desktop's file manager without waiting. The
// error is the system's reason when the opener cannot be started.
Status open_log_folder();

}  // namespace vellora::diagnostics
