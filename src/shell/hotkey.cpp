#include "shell/hotkey.h"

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

}  // namespace vellora::hotkey
