// The Linux back-end: the real desktop on X11. Each service's implementation
// lives in the service's own file of this folder; backend.cpp puts them
// together as the library's default back-end (platform/backend.h).
//
// The namespace is platform::linux: with CMAKE_CXX_EXTENSIONS OFF (strict
// ISO C++) the compiler does not predefine the macro `linux`.
#pragma once

#include "platform/backend.h"

namespace vellora::platform::linux {

DesktopBackend& desktop_backend();          // gtk_runtime.cpp
KeyboardBackend& keyboard_backend();        // keyboard.cpp
PasteboardBackend& pasteboard_backend();    // pasteboard.cpp
SystemToolsBackend& system_tools_backend();  // system_tools.cpp
AutostartBackend& autostart_backend();      // autostart_entry.cpp
UpdaterBackend& updater_backend();          // updater.cpp

}  // namespace vellora::platform::linux
