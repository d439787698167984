// The system tools on the headless back-end: they answer what a test
// scripted, and every start is recorded.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace vellora::platform::headless {

// Scripts the answer of run_tool for one tool (any arguments). Without a
// script a tool "cannot be started".
void script_tool(const std::string& tool, Result<process::Output> answer);
// Scripts run_tool for one tool with a function of the arguments, called on
// the caller's thread (it may take its time, as a real tool does).
using ToolScript = std::function<Result<process::Output>(const std::vector<std::string>& args)>;
void script_tool(const std::string& tool, ToolScript script);
void clear_tool_scripts();

struct ToolCall {
  std::string tool;
  std::vector<std::string> args;
};
// Every run_tool and start_tool call, in order.
std::vector<ToolCall> tool_calls();

}  // namespace vellora::platform::headless
