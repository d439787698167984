// The login item: a per-user LaunchAgent property list for our own
// executable. The file's existence is the truth about whether the login item
// is on; nothing asks the launch service to load it, so a change takes
// effect at the next login. The desktop's own autostart entry
// (platform/autostart_entry.h) is kept in step with the file: written and
// removed with it, and brought in line by sync.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace vellora::autostart {

// $HOME/Library/LaunchAgents/ai.vellora.app.plist ("." for an unset HOME).
std::filesystem::path agent_path();

// The property list for an executable.
std::string property_list(const std::string& executable);

// Writes (true) or removes (false) the file and the desktop's entry. An
// error is the system's description of what failed; a file this call
// created is taken back when the entry cannot be written.
Status set_enabled(bool enabled);

// Makes the file, then the desktop's entry, match `enabled`, touching each
// only when it does not; prints failures.
void sync(bool enabled);

// Whether the agent path names an existing regular file.
bool is_enabled();

}  // namespace vellora::autostart
