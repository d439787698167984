#include "platform/linux/autostart_entry.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/env.h"
#include "core/fd.h"
#include "platform/linux/backend.h"

namespace vellora::platform::linux {
namespace {

namespace fs = std::filesystem;

// The Exec key's value for a program without arguments. An argument holding
// a reserved character is quoted, with " ` $ \ escaped inside the quotes;
// then the value is escaped as every string value is (\ \n \t \r), and a
// literal % is doubled so that it is not read as a field code.
//
// GCC 12 with AddressSanitizer, inlining the assignment of "\"" into
// libstdc++'s string code, warns of an overlapping memcpy that cannot happen
// (GCC bug 105329): that one warning is off here, where -Werror meets it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string exec_value(const std::string& program) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string argument;
  if (program.find_first_of(kReserved) == std::string::npos) {
    argument = program;
  } else {
    argument = "\"";
    for (char c : program) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
      argument += c;
    }
    argument += '"';
  }
  std::string value;
  for (char c : argument) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      case '%': value += "%%"; break;
      default: value += c;
    }
  }
  return value;
}
#pragma GCC diagnostic pop

}  // namespace

fs::path autostart_folder() {
  if (auto config = env::get_text("XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute()) {
    return fs::path(*config) / "autostart";
  }
  const fs::path home = env::get_text("HOME").value_or(".");
  return home / ".config" / "autostart";
}

fs::path autostart_entry_path(std::string_view id) { return autostart_folder() / (std::string(id) + ".desktop"); }

std::string desktop_entry_text(const AutostartEntry& entry) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n",
      entry.name, exec_value(entry.executable.string()));
}

namespace {

class DesktopEntries final : public AutostartBackend {
 public:
  bool entry_exists(std::string_view id) override {
    std::error_code ec;
    return fs::is_regular_file(autostart_entry_path(id), ec);
  }

  Status write_entry(const AutostartEntry& entry) override {
    const fs::path path = autostart_entry_path(entry.id);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(os_error_text(ec));
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) return fail(os_error_text(errno));
    if (auto written = write_all(file.get(), desktop_entry_text(entry)); !written) return written;
    return file.close();
  }

  Status remove_entry(std::string_view id) override {
    if (!entry_exists(id)) return {};
    std::error_code ec;
    fs::remove(autostart_entry_path(id), ec);
    if (ec) return fail(os_error_text(ec));
    return {};
  }
};

}  // namespace

AutostartBackend& autostart_backend() {
  static DesktopEntries entries;
  return entries;
}

}  // namespace vellora::platform::linux
