// The headless back-end: every platform service in memory, recording what
// the program did, so that tests of the system's own logic run without a
// display. A library for tests only (vellora_platform_headless); the program
// never links it.
//
//   platform::use_backend(platform::headless::backend());   // before the services are used
//   …
//   platform::use_backend(platform::default_backend());     // the real desktop again
//
// What each service recorded, and the answers a test scripts, are in the
// service's header here: app.h (the desktop shell), recording_app.h,
// keyboard.h, pasteboard.h, system_tools.h, autostart_entry.h, updater.h.
#pragma once

#include "platform/backend.h"

namespace vellora::platform::headless {

const Backend& backend();

// Each service's implementation, defined in the service's own file.
DesktopBackend& desktop_backend();          // app.cpp
KeyboardBackend& keyboard_backend();        // keyboard.cpp
PasteboardBackend& pasteboard_backend();    // pasteboard.cpp
SystemToolsBackend& system_tools_backend();  // system_tools.cpp
AutostartBackend& autostart_backend();      // autostart_entry.cpp
UpdaterBackend& updater_backend();          // updater.cpp

}  // namespace vellora::platform::headless
