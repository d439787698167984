// The desktop's own record of a program to start at login.
//
// The login item's truth is the LaunchAgent file (shell/autostart), which no
// Linux session reads; beside it the platform keeps the entry the desktop
// does read, so that the program really starts at login: on Linux a
// freedesktop autostart entry, $XDG_CONFIG_HOME/autostart/<id>.desktop, else
// $HOME/.config/autostart/<id>.desktop.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vellora::platform {

struct AutostartEntry {
  std::string id;                   // the file's stem, "ai.vellora.app"
  std::string name;                 // shown in the desktop's list of login items
  std::filesystem::path executable;  // started without arguments
};

// Whether an entry with this id exists (a regular file on Linux).
bool autostart_entry_exists(std::string_view id);

// Writes the entry, creating its folder when missing and replacing an entry
// that is there. A failure carries the system's description of the error.
Status write_autostart_entry(const AutostartEntry& entry);

// Removes the entry; none there is no error. A failure carries the system's
// description of the error.
Status remove_autostart_entry(std::string_view id);

// What a back-end provides for this service (platform/backend.h).
class AutostartBackend {
 public:
  virtual ~AutostartBackend() = default;
  virtual bool entry_exists(std::string_view id) = 0;
  virtual Status write_entry(const AutostartEntry& entry) = 0;
  virtual Status remove_entry(std::string_view id) = 0;
};

}  // namespace vellora::platform
