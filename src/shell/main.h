// Start-up, setup, window handling and the orderly quit.
//
//   int main() { int code = vellora::run_main(); fflush(nullptr); stderr_relay::flush(); std::_Exit(code); }
//
// run_main opens the log, installs the panic hook, assembles the desktop
// shell (single instance, global shortcuts, updater, the dictation service
// as managed state, setup_app, on_window_event, invoke_handler), builds the
// application context on a thread with an 8 MiB stack and runs the event
// loop. Worker threads are detached, so the caller ends the process without
// running static destructors under their feet.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/locked.h"
#include "platform/app.h"
#include "platform/builder.h"
#include "platform/window.h"
#include "shell/settings.h"

namespace vellora {

struct AppState;

// The whole program; returns the exit code once the event loop has ended.
// A desktop that cannot be opened gives 1 and a panic on the main thread
// 101, each reported through the panic hook (log and standard error).
int run_main();

// The application as start-up assembles it, ready to run: the plug-ins
// (single instance, global shortcut, updater), the managed state, the setup
// step, the window-event handler and the command dispatcher.
platform::Builder make_builder(std::shared_ptr<AppState> state);

// The one-time setup on the event-loop thread. Only a failure to create the
// tray icon is returned (and ends the program).
Status setup_app(const platform::AppHandle& app);

// A second launch of the program: window "main" is shown and focused.
void on_second_instance(const platform::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// Points VELLORA_LLAMA_SERVER at the llama-server program of the resource
// folder when the variable is unset and the program is there.
void adopt_bundled_llama_server(const platform::AppHandle& app);

// Setup's threads, each with its own copy of the handle.
void activation_retry_worker(platform::AppHandle app);
void status_tick_worker(platform::AppHandle app);
void startup_dictation_worker(platform::AppHandle app);

// The fallback speech model of every start path when none is installed,
// relative to the working folder.
inline constexpr const char* FALLBACK_MODEL = "../bench/models/ggml-large-v3-turbo-q5_0.bin";

// The window theme of a theme setting: dark for "dark", light for "light",
// none (follow the system) for anything else.
std::optional<platform::Theme> theme_of(const std::string& setting);

// ---- window geometry ----

// Whether a stored outer position lies on one of the monitors (with the
// margins that keep the title bar reachable). A list that cannot be read
// counts as on screen, an empty one as off screen.
bool position_on_screen(std::int32_t x, std::int32_t y, const Result<std::vector<platform::Monitor>>& monitors);

// Applies the stored size and, when it is on screen, the stored position.
void restore_geometry(platform::Window& window, const Settings& settings);

// ---- window events and the orderly quit ----

// Theme changes redraw the tray glyph, moves and resizes save the geometry
// (at most once every 400 ms), and the close button hides the window.
void on_window_event(platform::Window& window, const platform::WindowEvent& event);

// The moment of the last geometry save.
Locked<std::optional<std::chrono::steady_clock::time_point>>& LAST_SAVE();

// The throttle of the geometry save: true, and `now` stored, when no save
// happened yet or the last one is at least 400 ms before `now`. False with a
// broken lock.
bool claim_geometry_save(std::chrono::steady_clock::time_point now);

// Stops a recording session from going on, waits 250 ms, hides the windows
// and ends the application with status 0.
void graceful_quit(const platform::AppHandle& app);

}  // namespace vellora
