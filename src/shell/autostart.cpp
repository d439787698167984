#include "shell/autostart.h"

#include <fstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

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

// Characters that XML gives a meaning; a path holding them would otherwise
// make the property list unreadable.
std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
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
    if (!is_enabled()) return {};
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return fail(os_error_text(ec));
    fmt::print(stderr, "[autostart] kapatıldı\n");
    return {};
  }

  auto exe = running_executable();
  if (!exe) return fail("çalıştırılabilir yol bulunamadı");
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(os_error_text(ec));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(os_error_text(errno));
  out << property_list(exe->string());
  out.close();
  if (!out) return fail(os_error_text(errno));
  fmt::print(stderr, "[autostart] etkin: {}\n", path.string());
  return {};
}

void sync(bool enabled) {
  const bool exists = is_enabled();
  if (enabled && !exists) {
    if (auto r = set_enabled(true); !r) fmt::print(stderr, "[autostart] etkinleştirilemedi: {:#}\n", r.error());
  } else if (!enabled && exists) {
    if (auto r = set_enabled(false); !r) fmt::print(stderr, "[autostart] kapatılamadı: {:#}\n", r.error());
  }
}

}  // namespace vellora::autostart
