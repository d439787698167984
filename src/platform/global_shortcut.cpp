/*
 * Parses accelerator texts such as "Control+Shift+KeyD" into a set of modifier bits and one
 * canonical key code, and prints a Shortcut back with its modifiers in a fixed order.
 * parse_accelerator splits the text on '+', trims each token and tries it first as a modifier
 * name. If that fails, key_of tries it against the known key codes, then as a single character,
 * then against a few aliases. Names match case-insensitively in ASCII. The list of known key codes
 * is built once and kept for the life of the process.
 */
#include "platform/global_shortcut.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace vellora::platform {
namespace {

// The strings live in a function-local static, so the returned views stay valid for the whole
// process; known_key_codes keeps its own copy of the views.
std::vector<std::string_view> build_key_codes() {
  static const std::vector<std::string> storage = [] {
    std::vector<std::string> names;
    for (char c = 'A'; c <= 'Z'; ++c) names.push_back(std::string("Key") + c);
    for (char c = '0'; c <= '9'; ++c) names.push_back(std::string("Digit") + c);
    for (int i = 1; i <= 24; ++i) names.push_back("F" + std::to_string(i));
    for (char c = '0'; c <= '9'; ++c) names.push_back(std::string("Numpad") + c);
    // With 26 letters, 10 digits, 24 function keys and 10 numpad digits before them, these 47
    // names bring the table to 117 codes.
    for (const char* n :
         {"Space",        "Enter",          "Escape",         "Tab",           "Backspace",      "Delete",
          "Insert",       "Home",           "End",            "PageUp",        "PageDown",       "ArrowUp",
          "ArrowDown",    "ArrowLeft",      "ArrowRight",     "Minus",         "Equal",          "BracketLeft",
          "BracketRight", "Semicolon",      "Quote",          "Comma",         "Period",         "Slash",
          "Backslash",    "Backquote",      "IntlBackslash",  "CapsLock",      "NumLock",        "ScrollLock",
          "PrintScreen",  "Pause",          "ContextMenu",    "NumpadAdd",     "NumpadSubtract", "NumpadMultiply",
          "NumpadDivide", "NumpadDecimal",  "NumpadEnter",    "NumpadEqual",   "AudioVolumeUp",  "AudioVolumeDown",
          "AudioVolumeMute", "MediaPlayPause", "MediaStop", "MediaTrackNext", "MediaTrackPrevious"}) {
      names.emplace_back(n);
    }
    return names;
  }();
  return {storage.begin(), storage.end()};
}

// Sizes are compared first, so "ctrl" never matches "Control". Characters go through std::tolower
// as unsigned char, so bytes above 127 are never passed as negative values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only the six ASCII whitespace characters from both ends; inner blanks stay, so "Page Up"
// remains unknown.
std::string_view trim_ascii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Several spellings map to the same bit, so "Cmd+Meta+KeyA" sets kSuper just once; a repeated
// modifier is not an error.
std::optional<std::uint8_t> modifier_of(std::string_view token) {
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 9> table{{
      {"Alt", kAlt},
      {"Option", kAlt},
      {"Super", kSuper},
      {"Cmd", kSuper},
      {"Command", kSuper},
      {"Meta", kSuper},
      {"Control", kControl},
      {"Ctrl", kControl},
      {"Shift", kShift},
  }};
  for (const auto& [name, bit] : table) {
    if (iequals(token, name)) return bit;
  }
  return std::nullopt;
}

// Lookup order matters. Known codes come first, and "f5" matches "F5" there. "a" matches no code,
// since none is one letter long, and becomes "KeyA" below. "esc" misses both earlier steps and
// ends at the alias "Escape".
std::optional<std::string> key_of(std::string_view token) {
  for (auto name : known_key_codes()) {
    if (iequals(token, name)) return std::string(name);
  }
  if (token.size() == 1) {
    unsigned char c = static_cast<unsigned char>(token[0]);
    // "d" becomes "KeyD" through std::toupper; "7" becomes "Digit7".
    if (std::isalpha(c)) return std::string("Key") + static_cast<char>(std::toupper(c));
    if (std::isdigit(c)) return std::string("Digit") + static_cast<char>(c);
    static constexpr std::array<std::pair<char, std::string_view>, 11> punctuation{{
        {'-', "Minus"},
        {'=', "Equal"},
        {'[', "BracketLeft"},
        {']', "BracketRight"},
        {';', "Semicolon"},
        {'\'', "Quote"},
        {',', "Comma"},
        {'.', "Period"},
        {'/', "Slash"},
        {'\\', "Backslash"},
        {'`', "Backquote"},
    }};
    // A single character outside these lists, such as '+', cannot name a key; '+' could not reach
    // here anyway, because it is the separator.
    for (const auto& [ch, name] : punctuation) {
      if (token[0] == ch) return std::string(name);
    }
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> aliases{{
      {"Up", "ArrowUp"},
      {"Down", "ArrowDown"},
      {"Left", "ArrowLeft"},
      {"Right", "ArrowRight"},
      {"Esc", "Escape"},
      {"Return", "Enter"},
      {"PrintScr", "PrintScreen"},
  }};
  for (const auto& [alias, name] : aliases) {
    if (iequals(token, alias)) return std::string(name);
  }
  return std::nullopt;
}

// Wraps the kind, a detail and the readable text into a ServiceError, in that order.
ServiceError parse_error(std::string kind, std::string detail, std::string text) {
  return ServiceError{std::move(kind), std::move(detail), std::move(text)};
}

}  // namespace

const std::vector<std::string_view>& known_key_codes() {
  static const std::vector<std::string_view> codes = build_key_codes();
  return codes;
}

// Modifiers print in the fixed order Control, Alt, Shift, Super whatever order they were written
// in, so "Shift+ctrl+a" prints as "Control+Shift+KeyA". The key always comes last, and an empty
// key with no modifiers yields an empty string.
std::string Shortcut::to_string() const {
  std::string out;
  auto add = [&](std::string_view part) {
    if (!out.empty()) out += '+';
    out += part;
  };
  if (modifiers & kControl) add("Control");
  if (modifiers & kAlt) add("Alt");
  if (modifiers & kShift) add("Shift");
  if (modifiers & kSuper) add("Super");
  add(key);
  return out;
}

// Each '+' starts a new token, so a leading, trailing or doubled '+' yields an empty token:
// "Control++KeyA" fails with EmptyToken, and so does an empty text. Modifiers may stand anywhere,
// even after the key, as in "KeyA+Shift".
std::expected<Shortcut, ServiceError> parse_accelerator(std::string_view text) {
  Shortcut shortcut;
  bool have_key = false;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = text.find('+', start);
    // When no '+' remains, the token runs to the end of the text.
    std::string_view raw = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    std::string_view token = trim_ascii(raw);
    if (token.empty()) {
      return std::unexpected(parse_error("EmptyToken", std::string(text),
                                         "empty key name in accelerator '" + std::string(text) + "'"));
    }
    if (auto bit = modifier_of(token)) {
      shortcut.modifiers |= *bit;
    } else if (auto key = key_of(token)) {
      // A second key fails at once with MultipleKeys, naming that second token: "KeyA+KeyB"
      // reports "KeyB".
      if (have_key) {
        return std::unexpected(parse_error("MultipleKeys", std::string(token),
                                           "more than one key in accelerator: " + std::string(token)));
      }
      shortcut.key = std::move(*key);
      have_key = true;
    } else {
      return std::unexpected(parse_error("UnsupportedKey", std::string(token), "unsupported key: " + std::string(token)));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // A text of modifiers only, such as "Control+Shift", fails here with MissingKey.
  if (!have_key) {
    return std::unexpected(
        parse_error("MissingKey", std::string(text), "accelerator '" + std::string(text) + "' names no key"));
  }
  return shortcut;
}

}  // namespace vellora::platform
