#include "shell/child_processes.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/process.h"
#include "platform/keyboard.h"
#include "shell/diagnostics.h"

namespace vellora::child_processes {

void end_before_exit(std::string_view topic) {
  for (const auto& ended : process::end_tied_children()) {
    const std::string line = fmt::format("{} {} kapatıldı (pid {})", topic,
                                         std::filesystem::path(ended.program).filename().string(), ended.pid);
    fmt::print(stderr, "{}\n", line);
    diagnostics::log(line);
  }
  // Like the servers, the spare keys that typing keeps bound go back.
  platform::give_back_bound_keys();
}

}  // namespace vellora::child_processes
