// The tray icon's menu: how it is built from the current state, and what
// each item does.
//
//   auto menu = tray::build_menu(app, ui_lang());   // tray::create, tray::refresh_menu
//   tray::handle_menu(app, "start");                // every menu event, event-loop thread
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "shell/dictation_sessions.h"
#include "shell/tray.h"

namespace vellora::tray {

// (build_menu, build_models_menu, handle_menu and show_window are declared
// with the rest of the tray in shell/tray.h.)

// The size of a model file in the menu: "999 MB", "1.0 GB" (1000 MiB to a GB).
std::string size_text(std::uint64_t size_bytes);
// "Small  ·  181 MB".
std::string model_label(std::string_view id, std::uint64_t size_bytes);

// Copies the transcript's finals, joined by one blank, to the clipboard and
// reads it back; the outcome goes to standard error only.
void copy_last_transcript(const platform::AppHandle& app);

// The bodies of the threads started by the start and stop items.
void tray_start_worker(const platform::AppHandle& app);
// The stop worker stops the session its click stopped, and no later one.
void tray_stop_worker(const platform::AppHandle& app, const dictation::StopRequest& request);

}  // namespace vellora::tray
