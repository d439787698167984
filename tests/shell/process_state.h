// The process-wide values the shell reads (the tray's, the window's, the
// model downloads', the headless desktop's), put back as they are at launch,
// so that no test sees what the one before it left behind.
#pragma once

#include <optional>

#include "platform/headless/autostart_entry.h"
#include "platform/headless/keyboard.h"
#include "platform/headless/pasteboard.h"
#include "platform/headless/system_tools.h"
#include "shell/main.h"
#include "shell/models.h"
#include "shell/state_flags.h"
#include "shell/tray.h"
#include "shell/ui_lang.h"
#include "support/headless_tools.h"

namespace vellora::testing_support {

inline void reset_process_state() {
  state_flags::RECORDING = false;
  state_flags::LOADING = false;
  tray::MODEL_READY = false;
  tray::DARK_MENU_BAR = true;
  tray::recording_since().lock()->reset();
  tray::status_item().lock()->reset();
  tray::last_status().lock()->clear();
  LAST_SAVE().lock()->reset();
  models::CURRENT.lock()->reset();
  models::QUEUE.lock()->clear();
  models::LAST_PCT = 0;
  apply_ui_lang("en");
  platform::headless::clear_tool_scripts();
  platform::headless::set_clipboard_contents(std::nullopt);
  platform::headless::set_accessibility_trusted(true);
  platform::headless::reset_keyboard();
  platform::headless::clear_autostart_entries();
}

// Makes the `defaults` tool answer as on a desktop whose menu bar is dark
// (the interface style "Dark") or light (no such key).
inline void script_dark_menu_bar(bool dark) {
  if (dark) {
    platform::headless::script_tool("defaults", exited(0, "Dark\n"));
  } else {
    platform::headless::script_tool("defaults", exited(1, "", "does not exist"));
  }
}

}  // namespace vellora::testing_support
