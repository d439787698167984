#include "platform/linux/backend.h"

namespace vellora::platform {

const Backend& default_backend() {
  static const Backend linux_desktop{
      .desktop = linux::desktop_backend(),
      .keyboard = linux::keyboard_backend(),
      .pasteboard = linux::pasteboard_backend(),
      .system_tools = linux::system_tools_backend(),
      .autostart = linux::autostart_backend(),
      .updater = linux::updater_backend(),
  };
  return linux_desktop;
}

}  // namespace vellora::platform
