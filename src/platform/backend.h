// The back-end behind the platform's services.
//
// Each service of this layer has one interface that a back-end implements,
// declared in the service's own header:
//   desktop shell     DesktopBackend      platform/builder.h
//   keyboard, trust   KeyboardBackend     platform/keyboard.h (and platform/accessibility.h)
//   clipboard         PasteboardBackend   platform/pasteboard.h
//   system tools      SystemToolsBackend  platform/system_tools.h
//   login autostart   AutostartBackend    platform/autostart_entry.h
//   updater           UpdaterBackend      platform/updater.h
// and one implementation in every back-end's folder. The system's code calls
// the services' own functions, which go to the back-end in force.
//
// This library holds one back-end, the real desktop on X11 (linux/), and
// uses it unless another one is put in force. Tests bring a back-end of
// their own, built as a library that the program never links.
#pragma once

namespace vellora::platform {

class DesktopBackend;
class KeyboardBackend;
class PasteboardBackend;
class SystemToolsBackend;
class AutostartBackend;
class UpdaterBackend;

// One implementation of every service; each lives as long as the process.
struct Backend {
  DesktopBackend& desktop;
  KeyboardBackend& keyboard;
  PasteboardBackend& pasteboard;
  SystemToolsBackend& system_tools;
  AutostartBackend& autostart;
  UpdaterBackend& updater;
};

// The back-end in force.
const Backend& backend();

// The real desktop (linux/), in force until use_backend names another.
const Backend& default_backend();

// Puts `backend` in force for every later call of the services (any thread);
// a call under way finishes on the back-end it started on.
void use_backend(const Backend& backend);

}  // namespace vellora::platform
