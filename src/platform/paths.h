// Where the application keeps its files.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace vellora::platform {

// $HOME/Library/Application Support/<identifier>: the per-user data folder
// (kept at the same place as on macOS). Not created here.
Result<std::filesystem::path> app_data_dir(const std::string& identifier);

// The running executable.
Result<std::filesystem::path> executable_path();

// The folder of the running executable, where bundled helper programs live.
Result<std::filesystem::path> executable_dir();

// A private folder (mode 0700) for run-time files such as the single-instance
// lock and socket: $XDG_RUNTIME_DIR/<identifier>, else /tmp/<identifier>-<uid>.
// Created when missing.
Result<std::filesystem::path> runtime_dir(const std::string& identifier);

}  // namespace vellora::platform
