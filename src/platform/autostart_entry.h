// The desktop's own record of a program to start at login.
//
// The login item's truth is the LaunchAgent file (shell/autostart), which no
// Linux session reads; beside it the platform keeps the entry the desktop
// does read, so that the program really starts at login.
//   linux/     a freedesktop autostart entry:
//              $XDG_CONFIG_HOME/autostart/<id>.desktop, else
//              $HOME/.config/autostart/<id>.desktop
//   headless/  entries in memory that tests read and set
#pragma once

#include <filesystem>
#include <optional>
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

namespace headless {

// The executable of the entry with this id; none without an entry.
std::optional<std::filesystem::path> autostart_entry(std::string_view id);
// Puts an entry in place, as a test's starting state.
void set_autostart_entry(std::string_view id, const std::filesystem::path& executable);
void clear_autostart_entries();

}  // namespace headless
}  // namespace vellora::platform
