// The process-wide values the shell reads (its own shell state and the
// headless desktop's), put back as they are at launch, so that no test sees
// what the one before it left behind.
#pragma once

#include <optional>

#include "platform/headless/autostart_entry.h"
#include "platform/headless/keyboard.h"
#include "platform/headless/pasteboard.h"
#include "platform/headless/system_tools.h"
#include "shell/shell_state.h"
#include "support/headless_tools.h"

namespace vellora::testing_support {

inline void reset_process_state() {
  shell_state().reset();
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
