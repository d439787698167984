// The desktop's own light or dark preference, as the running GTK shell sees
// it (an explicit window theme set by the application does not change it).
#pragma once

#include <optional>

namespace vellora::platform::linux {

// None when no desktop shell runs in this process.
std::optional<bool> desktop_prefers_dark();

// GTK_THEME names a dark variant ("Adwaita:dark").
bool gtk_theme_env_is_dark();

}  // namespace vellora::platform::linux
