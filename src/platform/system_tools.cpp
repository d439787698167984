/*
 * Both functions only forward to the system-tools service of the back-end in force, which runs or
 * starts the tool.
 */
#include "platform/system_tools.h"

#include "platform/backend.h"

namespace vellora::platform {

Result<process::Output> run_tool(const std::string& tool, const std::vector<std::string>& args) {
  return backend().system_tools.run_tool(tool, args);
}

Status start_tool(const std::string& tool, const std::vector<std::string>& args) {
  return backend().system_tools.start_tool(tool, args);
}

}  // namespace vellora::platform
