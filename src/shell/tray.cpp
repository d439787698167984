#include "shell/tray.h"

#include "core/env.h"

namespace vellora::tray {

void refresh_menu(const platform::AppHandle&) {
  // The menu is built by the tray module; until it exists there is nothing
  // to rebuild.
}

std::string default_lang() { return env::get_text("VELLORA_LANG").value_or("auto"); }

}  // namespace vellora::tray
