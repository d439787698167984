/*
 * Gathers the in-memory services into one Backend, built on the first call and shared afterwards,
 * so every caller sees the same recorded state.
 */
#include "platform/headless/backend.h"

namespace vellora::platform::headless {

const Backend& backend() {
  static const Backend in_memory{
      .desktop = desktop_backend(),
      .keyboard = keyboard_backend(),
      .pasteboard = pasteboard_backend(),
      .system_tools = system_tools_backend(),
      .autostart = autostart_backend(),
      .updater = updater_backend(),
  };
  return in_memory;
}

}  // namespace vellora::platform::headless
