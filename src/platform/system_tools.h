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
// browser. The headless back-end answers what a test scripted and records
// every start.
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

namespace headless {

// Scripts the answer of run_tool for one tool (any arguments). Without a
// script a tool "cannot be started".
void script_tool(const std::string& tool, Result<process::Output> answer);
void clear_tool_scripts();

struct ToolCall {
  std::string tool;
  std::vector<std::string> args;
};
// Every run_tool and start_tool call, in order.
std::vector<ToolCall> tool_calls();

}  // namespace headless
}  // namespace vellora::platform
