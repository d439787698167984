// System-wide keyboard shortcuts.
//
// An accelerator text names modifiers and one key joined by "+":
// "Alt+Super+KeyD", "Control+Shift+Digit1", "F5". Modifiers: Alt (Option),
// Super (Cmd, Command, Meta), Control (Ctrl), Shift. Keys are named like the
// page's physical key codes (KeyA…KeyZ, Digit0…Digit9, F1…F24, Space, Enter,
// Escape, Tab, Backspace, ArrowUp, Minus, Equal, BracketLeft, Semicolon,
// Quote, Comma, Period, Slash, Backslash, Backquote, Numpad0, …); a single
// letter or digit is accepted for its key. Names are compared without regard
// to case and blanks around a name are ignored.
//
//   auto shortcut = platform::parse_accelerator("Alt+Super+KeyD");
//   if (!shortcut) fmt::print("geçersiz kısayol '{}': {:?}", text, shortcut.error());
//   auto& service = *app.global_shortcut();
//   service.unregister_all();
//   service.register_shortcut(*shortcut, [](const ShortcutEvent& e) { … });  // on the event-loop thread
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_error.h"

namespace vellora::platform {

enum Modifier : std::uint8_t {
  kAlt = 1 << 0,
  kSuper = 1 << 1,
  kControl = 1 << 2,
  kShift = 1 << 3,
};

struct Shortcut {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::string key;             // canonical key code: "KeyD", "Digit1", "F5", "Space", …

  // "Control+Alt+Shift+Super+KeyD" with the modifiers present, in that order.
  std::string to_string() const;
  bool operator==(const Shortcut&) const = default;
};

// The parser's errors (kinds): EmptyToken, UnsupportedKey, MultipleKeys, MissingKey.
std::expected<Shortcut, ServiceError> parse_accelerator(std::string_view text);

// Every key code the parser knows, in canonical spelling.
const std::vector<std::string_view>& known_key_codes();

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
  Shortcut shortcut;
  ShortcutState state;
};

using ShortcutHandler = std::function<void(const ShortcutEvent&)>;

// The global-shortcut service. Calls may come from any thread; the work is
// carried out on the event-loop thread while the caller waits. Handlers run
// on the event-loop thread. A key held down reports Pressed once.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;

  // Errors: AlreadyRegistered (by this application), FailedToRegister (the
  // system refused, e.g. another program holds the combination).
  virtual std::expected<void, ServiceError> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) = 0;
  // Removes every shortcut this application registered.
  virtual std::expected<void, ServiceError> unregister_all() = 0;
  virtual std::vector<Shortcut> registered() const = 0;
};

}  // namespace vellora::platform
