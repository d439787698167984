#include "shell/autostart.h"

#include <fstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/autostart_entry.h"
#include "shell/home.h"

namespace vellora::autostart {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

constexpr std::string_view kLabel = "ai.vellora.app";

// XML gives "&" and "<" a meaning in text; every other character of the path
// is written as it is.
std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      default: out += c;
    }
  }
  return out;
}

// No Linux session reads the LaunchAgent file; the desktop's own autostart
// entry beside it is what starts the program at login.
Status write_desktop_entry(const fs::path& executable) {
  return platform::write_autostart_entry({std::string(kLabel), "Vellora", executable});
}

}  // namespace

fs::path agent_path() { return home_dir() / "Library/LaunchAgents/ai.vellora.app.plist"; }

std::string property_list(const std::string& executable) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>ai.vellora.app</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "        <string>{}</string>\n"
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>ProcessType</key>\n"
      "    <string>Interactive</string>\n"
      "    <key>LimitLoadToSessionType</key>\n"
      "    <string>Aqua</string>\n"
      "</dict>\n"
      "</plist>\n",
      xml_escape(executable));
}

bool is_enabled() {
  std::error_code ec;
  return fs::is_regular_file(agent_path(), ec);
}

Status set_enabled(bool enabled) {
  const fs::path path = agent_path();
  if (!enabled) {
    // The entry goes first: should that fail, the file stays and the login
    // item is still on in both places.
    if (auto removed = platform::remove_autostart_entry(kLabel); !removed) return removed;
    if (!is_enabled()) return {};
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return fail(os_error_text(ec));
    fmt::print(stderr, "[autostart] kapatıldı\n");
    return {};
  }

  auto exe = running_executable();
  if (!exe) return fail("çalıştırılabilir yol bulunamadı");
  const bool existed = is_enabled();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(os_error_text(ec));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(os_error_text(errno));
  out << property_list(exe->string());
  out.close();
  if (!out) return fail(os_error_text(errno));
  if (auto entry = write_desktop_entry(*exe); !entry) {
    // A file this call created is taken back, so that a failed switch
    // changes nothing.
    if (!existed) fs::remove(path, ec);
    return entry;
  }
  fmt::print(stderr, "[autostart] etkin: {}\n", path.string());
  return {};
}

void sync(bool enabled) {
  const bool exists = is_enabled();
  Status changed;
  if (enabled && !exists) {
    changed = set_enabled(true);
  } else if (!enabled && exists) {
    changed = set_enabled(false);
  } else if (enabled != platform::autostart_entry_exists(kLabel)) {
    // The file matches already; the desktop's entry is brought in step with it.
    if (!enabled) {
      changed = platform::remove_autostart_entry(kLabel);
    } else if (auto exe = running_executable()) {
      changed = write_desktop_entry(*exe);
    } else {
      changed = fail("çalıştırılabilir yol bulunamadı");
    }
  }
  if (changed) return;
  if (enabled) {
    fmt::print(stderr, "[autostart] etkinleştirilemedi: {:#}\n", changed.error());
  } else {
    fmt::print(stderr, "[autostart] kapatılamadı: {:#}\n", changed.error());
  }
}

}  // namespace vellora::autostart
