// The system's command-line tools, as the program calls them on macOS:
//   sysctl -n <name>                    machine facts
//   sw_vers -productVersion             operating-system version
//   defaults read -g AppleInterfaceStyle  "Dark" in dark mode, failure otherwise
//   pbpaste                             the clipboard's text
//   open <folder-or-url>                the desktop's opener
// The Linux back-end answers each from its Linux source (/proc, os-release,
// the GTK preference, the X clipboard, xdg-open) with the same output and
// exit status the macOS tool would give; `open` answers System Settings
// addresses itself (the microphone section opens the desktop's sound
// settings, other panes nothing) rather than let xdg-open hand them to a web
// browser.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace vellora::platform {

// Runs a tool and waits for it. An error means the tool could not be started.
Result<process::Output> run_tool(const std::string& tool, const std::vector<std::string>& args);

// Starts a tool without waiting for it (`open`). An error means it could not be started.
Status start_tool(const std::string& tool, const std::vector<std::string>& args);

// What a back-end provides for this service (platform/backend.h).
class SystemToolsBackend {
 public:
  virtual ~SystemToolsBackend() = default;
  virtual Result<process::Output> run_tool(const std::string& tool, const std::vector<std::string>& args) = 0;
  virtual Status start_tool(const std::string& tool, const std::vector<std::string>& args) = 0;
};

}  // namespace vellora::platform
