// The general clipboard, as the dictation, the tray and the diagnostics
// report use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellora::clipboard {

// Puts the text on the clipboard. Every failure is silent; a text holding a
// NUL character is not copied at all.
void copy(std::string_view text);

// The clipboard's text as `pbpaste` prints it (a trailing line feed is
// kept), or none when it cannot be read or is not valid UTF-8.
std::optional<std::string> read();

}  // namespace vellora::clipboard
