// Autostart entries on the headless back-end: in memory, read and set by tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vellora::platform::headless {

// The executable of the entry with this id; none without an entry.
std::optional<std::filesystem::path> autostart_entry(std::string_view id);
// Puts an entry in place, as a test's starting state.
void set_autostart_entry(std::string_view id, const std::filesystem::path& executable);
void clear_autostart_entries();

}  // namespace vellora::platform::headless
