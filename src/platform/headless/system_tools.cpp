// Scripted system tools for tests.
#include <map>
#include <mutex>

#include "platform/pasteboard.h"
#include "platform/system_tools.h"

namespace vellora::platform {
namespace {

std::mutex g_mutex;
std::map<std::string, Result<process::Output>> g_scripts;
std::vector<headless::ToolCall> g_calls;

}  // namespace

namespace headless {

void script_tool(const std::string& tool, Result<process::Output> answer) {
  std::lock_guard lock(g_mutex);
  g_scripts.insert_or_assign(tool, std::move(answer));
}

void clear_tool_scripts() {
  std::lock_guard lock(g_mutex);
  g_scripts.clear();
  g_calls.clear();
}

std::vector<ToolCall> tool_calls() {
  std::lock_guard lock(g_mutex);
  return g_calls;
}

}  // namespace headless

namespace headless_backend {

Result<process::Output> run_tool(const std::string& tool, const std::vector<std::string>& args) {
  std::lock_guard lock(g_mutex);
  g_calls.push_back({tool, args});
  auto it = g_scripts.find(tool);
  if (it != g_scripts.end()) return it->second;
  // Unless a test scripted it, pbpaste reads the in-memory clipboard.
  if (tool == "pbpaste") {
    process::Output o;
    o.status.exited = true;
    if (auto text = headless::clipboard_contents()) {
      o.out = std::move(*text);
    } else {
      o.status.code = 1;
    }
    return o;
  }
  return fail("No such file or directory (os error 2)");
}

Status start_tool(const std::string& tool, const std::vector<std::string>& args) {
  std::lock_guard lock(g_mutex);
  g_calls.push_back({tool, args});
  auto it = g_scripts.find(tool);
  if (it != g_scripts.end() && !it->second) return std::unexpected(it->second.error());
  return {};
}

}  // namespace headless_backend
}  // namespace vellora::platform
