// The interface language in force: always one of the ten interface
// language codes, "en" until setup applies the stored one.
#pragma once

#include <string>
#include <string_view>

#include "core/locked.h"

namespace vellora {

// In the shell state (shell/shell_state.h); written only through apply_ui_lang.
Locked<std::string>& UI_LANG();

// The code itself when it is exactly one of en, tr, es, fr, de, pt, ru, ja,
// zh, ar; "en" otherwise. A broken lock changes nothing.
void apply_ui_lang(std::string_view code);

// The current code; "en" when the lock is broken.
std::string ui_lang();

}  // namespace vellora
