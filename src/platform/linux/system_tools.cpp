// The macOS tools mapped to their Linux sources.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/env.h"
#include "core/text.h"
#include "platform/linux/backend.h"
#include "platform/linux/desktop_theme.h"
#include "platform/pasteboard.h"
#include "platform/system_tools.h"

namespace vellora::platform::linux {
namespace {

process::Output answer(int code, std::string out, std::string err = {}) {
  process::Output o;
  o.status.exited = true;
  o.status.code = code;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value after "key<spaces>:" on the first line that starts with key.
std::optional<std::string> proc_field(const std::string& content, std::string_view key) {
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(key)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      return std::string(text::trim(std::string_view(line).substr(colon + 1)));
    }
  }
  return std::nullopt;
}

process::Output sysctl(const std::string& name) {
  if (name == "machdep.cpu.brand_string") {
    if (auto v = proc_field(read_file("/proc/cpuinfo"), "model name")) return answer(0, *v + "\n");
  } else if (name == "hw.memsize") {
    // MemTotal is in kB.
    if (auto v = proc_field(read_file("/proc/meminfo"), "MemTotal")) {
      unsigned long long kb = std::strtoull(v->c_str(), nullptr, 10);
      return answer(0, std::to_string(kb * 1024ULL) + "\n");
    }
  } else if (name == "hw.ncpu") {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0) return answer(0, std::to_string(n) + "\n");
  }
  return answer(1, "", "sysctl: unknown oid '" + name + "'\n");
}

process::Output product_version() {
  std::string content = read_file("/etc/os-release");
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("VERSION_ID=")) {
      std::string value = line.substr(11);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return answer(0, value + "\n");
    }
  }
  return answer(1, "");
}

// System Settings addresses, "x-apple.systempreferences:<pane>?<section>",
// have no handler on Linux, and xdg-open's fallback hands an unknown address
// to the web browser. So `open` answers them itself: the microphone section
// opens the desktop's own sound settings, and every other pane, which has no
// counterpart here, opens nothing.
constexpr std::string_view kSettingsScheme = "x-apple.systempreferences:";
constexpr std::string_view kMicrophoneSection = "com.apple.preference.security?Privacy_Microphone";

struct SoundSettings {
  std::string_view desktop;  // a name in XDG_CURRENT_DESKTOP; empty: any desktop
  std::vector<std::string> command;
};

// The first whose desktop is running and whose program is installed is
// started. pavucontrol opens on its input devices tab.
const SoundSettings kSoundSettings[] = {
    {"GNOME", {"gnome-control-center", "sound"}},
    {"Unity", {"gnome-control-center", "sound"}},
    {"KDE", {"systemsettings", "kcm_pulseaudio"}},
    {"X-Cinnamon", {"cinnamon-settings", "sound"}},
    {"MATE", {"mate-volume-control"}},
    {"", {"pavucontrol", "--tab=4"}},
};

bool desktop_is(std::string_view name) {
  if (name.empty()) return true;
  const std::string current = env::get_text("XDG_CURRENT_DESKTOP").value_or("");
  for (std::string_view rest = current; !rest.empty();) {
    const auto colon = rest.find(':');
    if (rest.substr(0, colon) == name) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// The program's place on PATH, as the shell would find it.
std::optional<std::string> find_program(const std::string& name) {
  const std::string path = env::get_text("PATH").value_or("/usr/bin:/bin");
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

Status open_settings_pane(std::string_view address) {
  if (address.substr(kSettingsScheme.size()) != kMicrophoneSection) return {};
  for (const auto& settings : kSoundSettings) {
    if (!desktop_is(settings.desktop)) continue;
    if (auto program = find_program(settings.command.front())) {
      return process::start(*program, {settings.command.begin() + 1, settings.command.end()});
    }
  }
  return {};
}

Status open(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0].starts_with(kSettingsScheme)) return open_settings_pane(args[0]);
  return process::start("xdg-open", args);
}

class LinuxTools final : public SystemToolsBackend {
 public:
  Result<process::Output> run_tool(const std::string& tool, const std::vector<std::string>& args) override {
    if (tool == "sysctl" && args.size() == 2 && args[0] == "-n") return sysctl(args[1]);
    if (tool == "sw_vers" && args.size() == 1 && args[0] == "-productVersion") return product_version();
    if (tool == "pbpaste" && args.empty()) {
      auto text = pasteboard_backend().clipboard_text();
      if (!text) return answer(1, "", text.error().long_form() + "\n");
      return answer(0, std::move(*text));
    }
    if (tool == "defaults" && args == std::vector<std::string>{"read", "-g", "AppleInterfaceStyle"}) {
      // The GTK preference of the desktop; like macOS, a light desktop has no such key.
      if (desktop_prefers_dark().value_or(gtk_theme_env_is_dark())) return answer(0, "Dark\n");
      return answer(
          1, "", "\nThe domain/default pair of (kCFPreferencesAnyApplication, AppleInterfaceStyle) does not exist\n");
    }
    // Other tools (date, …) exist on Linux under their own name.
    return process::run(tool, args);
  }

  Status start_tool(const std::string& tool, const std::vector<std::string>& args) override {
    if (tool == "open") return open(args);
    return process::start(tool, args);
  }
};

}  // namespace

SystemToolsBackend& system_tools_backend() {
  static LinuxTools tools;
  return tools;
}

}  // namespace vellora::platform::linux
