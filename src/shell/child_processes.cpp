#include "shell/child_processes.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "audio/library_calls.h"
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
  // A thread cut off inside the capture library can leave its shared state
  // locked for every later program (JACK's metadata database): the call in
  // progress is waited for, a stuck one for a short while, and no other
  // starts.
  audio::library::hold();
  // Like the servers, the spare keys that typing keeps bound go back, last,
  // once a typing call in progress has ended.
  platform::give_back_bound_keys();
}

}  // namespace vellora::child_processes
