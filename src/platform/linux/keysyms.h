// Key codes (as the page names physical keys: "KeyD", "Digit1", "F5", …) to
// X key symbols, which are also GDK key values.
#pragma once

#include <optional>
#include <string_view>

namespace vellora::platform::linux {

// None for a code without a key symbol.
std::optional<unsigned> keysym_for(std::string_view code);

}  // namespace vellora::platform::linux
