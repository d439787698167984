#include "shell/ui_lang.h"

#include <array>

namespace vellora {
namespace {

constexpr std::array<std::string_view, 10> kCodes{"en", "tr", "es", "fr", "de", "pt", "ru", "ja", "zh", "ar"};

}  // namespace

Locked<std::string>& UI_LANG() {
  static Locked<std::string> lang{std::string("en")};
  return lang;
}

void apply_ui_lang(std::string_view code) {
  std::string value = "en";
  for (auto known : kCodes) {
    if (code == known) value = std::string(code);
  }
  auto guard = UI_LANG().lock();
  if (guard.broken()) return;
  *guard = std::move(value);
}

std::string ui_lang() {
  auto guard = UI_LANG().lock();
  if (guard.broken()) return "en";
  return *guard;
}

}  // namespace vellora
