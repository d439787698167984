// The Linux updater behind platform/updater.h, with the parts of its work
// that tests replace (the program to replace, the restart, the network's
// rules).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/http.h"
#include "platform/updater.h"

namespace vellora::platform::linux {

// What the Linux updater works on besides its configuration; every member
// has a default for the running application, and tests replace them.
struct UpdaterOptions {
  // The program to replace; default: the running executable.
  std::filesystem::path executable;
  // Starts `program` in place of this process; default: execv with this
  // process's arguments. Returns only on failure.
  std::function<Status(const std::filesystem::path& program)> restart;
  // Moves the staged program over the old one; default: rename(2).
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> replace;
  // Platform keys; default: update_targets().
  std::vector<std::string> targets;
  // Whether the environment's proxy settings apply; tests on the loopback turn this off.
  bool use_proxy = true;
  // Whether the feed, the package and their redirects may be plain http://
  // besides https://; tests on the loopback turn this on.
  bool plain_http = false;
  // A package download that receives no byte for this long fails.
  std::chrono::seconds stall_limit = http::kStallLimit;
};

std::shared_ptr<Updater> create_updater(UpdaterConfig config, UpdaterOptions options = {});

}  // namespace vellora::platform::linux
