// Which implementation of the platform services this process uses.
//
// Every service of the platform layer (desktop shell, tray, global
// shortcuts, keyboard synthesiser, pasteboard, permission checks, system
// tools, autostart entry) has one interface in this folder and two back-ends:
//   linux/     the real desktop on X11;
//   headless/  in-memory stand-ins that record what the program did, so that
//              tests of the system's own logic run without a display.
// The real desktop is the default; a test switches once, before it starts.
#pragma once

namespace vellora::platform {

enum class Backend { Linux, Headless };

Backend backend();
void set_backend(Backend backend);

}  // namespace vellora::platform
