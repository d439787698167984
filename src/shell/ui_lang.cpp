/*
 * Keeps the interface language in the shell state behind a lock: apply_ui_lang stores a valid code
 * or "en", and ui_lang reads it back.
 */
#include "shell/ui_lang.h"

#include "shell/i18n.h"
#include "shell/shell_state.h"

namespace vellora {

Locked<std::string>& UI_LANG() { return shell_state().ui_lang; }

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
