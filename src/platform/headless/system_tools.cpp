// Scripted system tools for tests.
#include "platform/headless/system_tools.h"

#include <map>
#include <mutex>

#include "platform/headless/backend.h"
#include "platform/headless/pasteboard.h"
#include "platform/system_tools.h"

namespace vellora::platform::headless {
namespace {

// Guards both script maps and the call log together.
std::mutex g_mutex;
std::map<std::string, Result<process::Output>> g_scripts;
// A tool sits in at most one of the two maps, because each script_tool overload erases it from the
// other map, so a fixed answer and a function never both apply.
std::map<std::string, ToolScript> g_functions;
// Every run_tool and start_tool call is logged in order before its answer is chosen, including
// calls that then fail.
std::vector<ToolCall> g_calls;

class ScriptedTools final : public SystemToolsBackend {
 public:
  // Answers come from the first match in this order: a scripted function, a fixed answer, the
  // clipboard for pbpaste, and otherwise a not-found failure.
  Result<process::Output> run_tool(const std::string& tool, const std::vector<std::string>& args) override {
    std::unique_lock lock(g_mutex);
    g_calls.push_back({tool, args});
    if (auto fn = g_functions.find(tool); fn != g_functions.end()) {
      // Called without the lock: it may wait, and other tools run meanwhile.
      const ToolScript script = fn->second;
      lock.unlock();
      return script(args);
    }
    auto it = g_scripts.find(tool);
    if (it != g_scripts.end()) return it->second;
    // Unless a test scripted it, pbpaste reads the in-memory clipboard.
    if (tool == "pbpaste") {
      // The tool counts as exited either way: with text, stdout carries it and the code stays at
      // its default; with no text, stdout is empty and the code is 1.
      process::Output o;
      o.status.exited = true;
      if (auto text = clipboard_contents()) {
        o.out = std::move(*text);
      } else {
        o.status.code = 1;
      }
      return o;
    }
    return fail("No such file or directory (os error 2)");
  }

  Status start_tool(const std::string& tool, const std::vector<std::string>& args) override {
    std::lock_guard lock(g_mutex);
    g_calls.push_back({tool, args});
    auto it = g_scripts.find(tool);
    // Only fixed answers apply here: a scripted function is never called, and an unscripted tool
    // starts successfully, unlike in run_tool.
    if (it != g_scripts.end() && !it->second) return fail(it->second.error());
    return {};
  }
};

}  // namespace

void script_tool(const std::string& tool, Result<process::Output> answer) {
  std::lock_guard lock(g_mutex);
  g_functions.erase(tool);
  g_scripts.insert_or_assign(tool, std::move(answer));
}

void script_tool(const std::string& tool, ToolScript script) {
  std::lock_guard lock(g_mutex);
  g_scripts.erase(tool);
  g_functions.insert_or_assign(tool, std::move(script));
}

// Also forgets the call log, so one call resets a test's scripts and its record together.
void clear_tool_scripts() {
  std::lock_guard lock(g_mutex);
  g_scripts.clear();
  g_functions.clear();
  g_calls.clear();
}

std::vector<ToolCall> tool_calls() {
  std::lock_guard lock(g_mutex);
  return g_calls;
}

SystemToolsBackend& system_tools_backend() {
  static ScriptedTools tools;
  return tools;
}

}  // namespace vellora::platform::headless
