// The clipboard on the headless back-end: a text in memory, which `pbpaste`
// of the system tools answers from too.
#pragma once

#include <optional>
#include <string>

namespace vellora::platform::headless {

std::optional<std::string> clipboard_contents();
void set_clipboard_contents(std::optional<std::string> text);

}  // namespace vellora::platform::headless
