// The login item: a per-user LaunchAgent property list for our own
// executable. The file's existence is the truth about whether the login item
// is on; nothing asks the launch service to load it, so a change takes
// effect at the next login.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace vellora::autostart {

// $HOME/Library/LaunchAgents/ai.vellora.app.plist ("." for an unset HOME).
std::filesystem::path agent_path();

// The property list for an executable.
std::string property_list(const std::string& executable);

// Writes (true) or removes (false) the file.
Status set_enabled(bool enabled);

// Makes the file match `enabled`, touching it only when it does not; prints
// failures.
void sync(bool enabled);

// Whether the agent path names an existing regular file.
bool is_enabled();

}  // namespace vellora::autostart
