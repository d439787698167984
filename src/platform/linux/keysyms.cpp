// Key codes (as the page names physical keys) to X key symbols.
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <charconv>
#include <string>

#include "platform/linux/keysyms.h"

namespace vellora::platform::linux {

// Letters map to lowercase key symbols by offset, relying on XK_a..XK_z being contiguous: "KeyD"
// gives XK_a + 3, XK_d.
std::optional<unsigned> keysym_for(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return static_cast<unsigned>(XK_a + (code[3] - 'A'));
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    return static_cast<unsigned>(XK_0 + (code[5] - '0'));
  }
  // The size check keeps "NumpadAdd" and the other named numpad keys out of this case; they are
  // found in the table.
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
    return static_cast<unsigned>(XK_KP_0 + (code[6] - '0'));
  }
  // Accepts "F" followed by one or two digits; from_chars must consume every digit and the value
  // must be 1..24, so "F9" gives XK_F1 + 8 and "F05" gives XK_F5, while "F0", "F25" or "F1x" fall
  // through to the table and end as none.
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
    int n = 0;
    auto digits = code.substr(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size() && n >= 1 && n <= 24) {
      return static_cast<unsigned>(XK_F1 + (n - 1));
    }
  }
  // Searched linearly; names must match exactly, case included.
  static constexpr std::pair<std::string_view, unsigned> table[] = {
      {"Space", XK_space},
      {"Enter", XK_Return},
      {"Escape", XK_Escape},
      {"Tab", XK_Tab},
      {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete},
      {"Insert", XK_Insert},
      {"Home", XK_Home},
      {"End", XK_End},
      {"PageUp", XK_Page_Up},
      {"PageDown", XK_Page_Down},
      {"ArrowUp", XK_Up},
      {"ArrowDown", XK_Down},
      {"ArrowLeft", XK_Left},
      {"ArrowRight", XK_Right},
      {"Minus", XK_minus},
      {"Equal", XK_equal},
      {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright},
      {"Semicolon", XK_semicolon},
      {"Quote", XK_apostrophe},
      {"Comma", XK_comma},
      {"Period", XK_period},
      {"Slash", XK_slash},
      {"Backslash", XK_backslash},
      {"Backquote", XK_grave},
      {"IntlBackslash", XK_less},
      {"CapsLock", XK_Caps_Lock},
      {"NumLock", XK_Num_Lock},
      {"ScrollLock", XK_Scroll_Lock},
      {"PrintScreen", XK_Print},
      {"Pause", XK_Pause},
      {"ContextMenu", XK_Menu},
      {"NumpadAdd", XK_KP_Add},
      {"NumpadSubtract", XK_KP_Subtract},
      {"NumpadMultiply", XK_KP_Multiply},
      {"NumpadDivide", XK_KP_Divide},
      {"NumpadDecimal", XK_KP_Decimal},
      {"NumpadEnter", XK_KP_Enter},
      {"NumpadEqual", XK_KP_Equal},
      {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
      {"AudioVolumeDown", XF86XK_AudioLowerVolume},
      {"AudioVolumeMute", XF86XK_AudioMute},
      {"MediaPlayPause", XF86XK_AudioPlay},
      {"MediaStop", XF86XK_AudioStop},
      {"MediaTrackNext", XF86XK_AudioNext},
      {"MediaTrackPrevious", XF86XK_AudioPrev},
  };
  for (const auto& [name, sym] : table) {
    if (name == code) return sym;
  }
  // Reached by any unknown name, including forms such as "Keyd" or "Digit10" that fail the size or
  // range checks above.
  return std::nullopt;
}

}  // namespace vellora::platform::linux
