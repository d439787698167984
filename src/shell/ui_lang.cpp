#include "shell/ui_lang.h"

#include "shell/i18n.h"

namespace vellora {

// Never destroyed: detached workers may still read it while the process exits.
Locked<std::string>& UI_LANG() {
  static auto* lang = new Locked<std::string>(std::string("en"));
  return *lang;
}

void apply_ui_lang(std::string_view code) {
  std::string value = i18n::is_ui_language(code) ? std::string(code) : "en";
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
