#include "shell/hotkey.h"

#include <fmt/format.h>

#include "platform/global_shortcut.h"

namespace vellora::hotkey {
namespace {

std::string symbol(std::string_view token) {
  if (token == "Alt" || token == "Option") return "⌥";
  if (token == "Cmd" || token == "Command" || token == "Meta" || token == "Super") return "⌘";
  if (token == "Ctrl" || token == "Control") return "⌃";
  if (token == "Shift") return "⇧";
  while (token.starts_with("Key")) token.remove_prefix(3);
  return std::string(token);
}

}  // namespace

std::string display(std::string_view accelerator) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = accelerator.find('+', start);
    out += symbol(accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return out;
}

Status register_hotkey(const platform::AppHandle& app, const std::string& accelerator) {
  auto shortcut = platform::parse_accelerator(accelerator);
  if (!shortcut) return fail(fmt::format("geçersiz kısayol '{}': {:?}", accelerator, shortcut.error()));
  auto service = app.global_shortcut();
  if (!service) return fail("kısayol kaydedilemedi: global shortcut service unavailable");
  (void)service->unregister_all();
  // Dictation is not wired to the shortcut yet: presses are ignored.
  auto registered = service->register_shortcut(*shortcut, [](const platform::ShortcutEvent&) {});
  if (!registered) return fail(fmt::format("kısayol kaydedilemedi: {:?}", registered.error()));
  fmt::print(stderr, "[hotkey] kayıtlı: {} ({})\n", accelerator, display(accelerator));
  return {};
}

}  // namespace vellora::hotkey
