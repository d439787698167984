#include "platform/system_tools.h"

#include "platform/backend.h"

namespace vellora::platform {

namespace linux_backend {
Result<process::Output> run_tool(const std::string& tool, const std::vector<std::string>& args);
Status start_tool(const std::string& tool, const std::vector<std::string>& args);
}  // namespace linux_backend

namespace headless_backend {
Result<process::Output> run_tool(const std::string& tool, const std::vector<std::string>& args);
Status start_tool(const std::string& tool, const std::vector<std::string>& args);
}  // namespace headless_backend

Result<process::Output> run_tool(const std::string& tool, const std::vector<std::string>& args) {
  return backend() == Backend::Headless ? headless_backend::run_tool(tool, args) : linux_backend::run_tool(tool, args);
}

Status start_tool(const std::string& tool, const std::vector<std::string>& args) {
  return backend() == Backend::Headless ? headless_backend::start_tool(tool, args)
                                        : linux_backend::start_tool(tool, args);
}

}  // namespace vellora::platform
