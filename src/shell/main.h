// Start-up and setup. (Window handling is in shell/window.h, the orderly
// quit in shell/quit.h.)
//
//   int main() { int code = vellora::run_main(); fflush(nullptr); stderr_relay::flush(); std::_Exit(code); }
//
// run_main opens the log, installs the panic hook, assembles the desktop
// shell (single instance, global shortcuts, updater, the dictation service
// as managed state, setup_app, on_window_event, invoke_handler), builds the
// application context on a thread with an 8 MiB stack and runs the event
// loop. The threads that setup starts for the length of the loop end with
// it (shell/app_threads.h). The start, stop and download workers are
// detached and may still be at work, so the caller ends the process without
// running static destructors under their feet.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/app.h"
#include "platform/builder.h"

namespace vellora {

struct AppState;

// The whole program; returns the exit code once the event loop has ended.
// A desktop that cannot be opened gives 1 and a panic on the main thread
// 101, each reported through the panic hook (log and standard error).
int run_main();

// The application as start-up assembles it, ready to run: the plug-ins
// (single instance, global shortcut, updater, and the one that ends the
// application's threads with its loop), the managed state (the dictation
// service and those threads), the setup step, the window-event handler and
// the command dispatcher.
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

// Setup's threads, each with its own copy of the handle. The first two
// belong to the application and end when it asks them to.
void activation_retry_worker(const platform::AppHandle& app, const std::stop_token& stop);
void status_tick_worker(const platform::AppHandle& app, const std::stop_token& stop);
void startup_dictation_worker(platform::AppHandle app);

}  // namespace vellora
