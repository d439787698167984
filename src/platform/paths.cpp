#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "core/env.h"

namespace vellora::platform {
namespace {

// An empty variable counts as unset.
std::optional<std::string> env_value(const char* name) {
  auto v = env::get(name);
  if (v && v->empty()) v.reset();
  return v;
}

// Creates `dir` with mode 0700 when missing; refuses a folder owned by
// someone else or open to others, since the lock and socket live there.
Status private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error("folder cannot be created: " + dir.string()).caused_by(os_error_text(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return fail(Error("folder cannot be read: " + dir.string()).caused_by(os_error_text(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return fail("folder is not private to this user: " + dir.string());
  }
  return {};
}

// What /proc/self/exe points to; `unknown` is the message when it cannot be read.
Result<std::filesystem::path> own_executable(const char* unknown) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error(unknown).caused_by(os_error_text(ec)));
  return exe;
}

}  // namespace

Result<std::filesystem::path> app_data_dir(const std::string& identifier) {
  auto home = env_value("HOME");
  if (!home) return fail("the home folder is unknown (HOME is not set)");
  return std::filesystem::path(*home) / "Library" / "Application Support" / identifier;
}

Result<std::filesystem::path> executable_path() { return own_executable("the program's location is unknown"); }

Result<std::filesystem::path> executable_dir() {
  auto exe = own_executable("the program's folder is unknown");
  if (!exe) return exe;
  return exe->parent_path();
}

Result<std::filesystem::path> runtime_dir(const std::string& identifier) {
  std::filesystem::path dir;
  if (auto xdg = env_value("XDG_RUNTIME_DIR"); xdg && std::filesystem::is_directory(*xdg)) {
    dir = std::filesystem::path(*xdg) / identifier;
  } else {
    dir = std::filesystem::temp_directory_path() / (identifier + "-" + std::to_string(::getuid()));
  }
  if (auto ok = private_dir(dir); !ok) return fail(ok.error());
  return dir;
}

}  // namespace vellora::platform
