// The two permissions the application needs (microphone and accessibility)
// as the window shows them, and the System Settings panes that grant them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace vellora::permissions {

struct PermissionStatus {
  std::string id;      // "microphone" or "accessibility"
  std::string title;   // the permission's name for the user
  std::string reason;  // why the application needs it
  bool granted = false;

  bool operator==(const PermissionStatus&) const = default;
};

// The settings URLs of the two privacy panes.
inline constexpr std::string_view kMicrophonePane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
inline constexpr std::string_view kAccessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// The object {"id", "title", "reason", "granted"}, members in that order.
nlohmann::ordered_json to_json(const PermissionStatus& status);

// The microphone row, then the accessibility row, each asking the system
// anew: the microphone is granted when the capture library has an input
// device, accessibility when keyboard input can be sent. Never fails and
// never asks the user for anything.
std::vector<PermissionStatus> statuses();

// Opens the microphone pane for exactly "microphone" and the accessibility
// pane for every other identifier, without waiting for the opener. Fails
// only when the opener cannot be started.
Status open_settings(std::string_view id);

}  // namespace vellora::permissions
