// The tray icon's process-wide state and the calls other modules make on it.
#pragma once

#include <atomic>
#include <string>

#include "platform/app.h"

namespace vellora::tray {

// A speech model file is available (written by setup, downloads, model
// switching and deletion).
inline std::atomic<bool> MODEL_READY{false};

// Rebuilds the tray menu after a change it shows. May be called on any
// thread.
void refresh_menu(const platform::AppHandle& app);

// The speech language for a new session: VELLORA_LANG when it is set and
// valid Unicode (an empty value stays empty), else "auto".
std::string default_lang();

}  // namespace vellora::tray
