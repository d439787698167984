// The freedesktop autostart entry: where it goes, and an Exec line that the
// desktop's own reader turns back into the same program path, whatever the
// path holds.
#include "platform/linux/autostart_entry.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/process.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace vellora::platform::linux {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;

TEST(AutostartFolder, FollowsXdgConfigHomeWhenItIsAbsoluteElseHome) {
  struct Case {
    std::optional<std::string> home, config;
    fs::path folder;
  };
  const Case cases[] = {
      {"/home/ayse", std::nullopt, "/home/ayse/.config/autostart"},
      {"/home/ayse", "", "/home/ayse/.config/autostart"},
      {"/home/ayse", "/cfg", "/cfg/autostart"},
      {"/home/ayse", "relative/cfg", "/home/ayse/.config/autostart"},
      {std::nullopt, std::nullopt, "./.config/autostart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.value_or("(XDG_CONFIG_HOME unset)") + " " + c.home.value_or("(HOME unset)"));
    ScopedEnv home("HOME", c.home);
    ScopedEnv config("XDG_CONFIG_HOME", c.config);
    EXPECT_EQ(autostart_folder(), c.folder);
    EXPECT_EQ(autostart_entry_path("ai.vellora.app"), c.folder / "ai.vellora.app.desktop");
  }
}

// What a desktop runs for the entry: the Exec value as the key-file reader
// gives it, its field codes expanded as GLib does for an entry started
// without files ("%%" is "%", any other code gives nothing), then split.
std::vector<std::string> command_of(const std::string& entry_text) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_data(file, entry_text.data(), entry_text.size(), G_KEY_FILE_NONE, nullptr)) return {};
  g_autofree char* exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
  if (exec == nullptr) return {};
  std::string expanded;
  for (const char* p = exec; *p != '\0'; ++p) {
    if (*p != '%') {
      expanded += *p;
    } else if (*++p == '%') {
      expanded += '%';
    } else if (*p == '\0') {
      break;
    }
  }
  int argc = 0;
  g_auto(GStrv) argv = nullptr;
  if (!g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) return {};
  return std::vector<std::string>(argv, argv + argc);
}

TEST(DesktopEntry, RunsExactlyTheExecutableAndPassesTheDesktopsChecker) {
  const fs::path paths[] = {
      "/opt/Vellora/vellora",
      "/opt/My Apps/vellora",
      "/opt/100%/vellora",
      "/opt/a\"b`c`$HOME/vellora",
      "/opt/back\\slash/vellora",
      "/opt/a'b;c&d|e<f>g~h*i?j#k(l)=m/vellora",
      "/opt/tab\there/vellora",
      "/home/ayşe/Uygulamalar/Türkçe/vellora",
  };
  testing_support::TempDir dir;
  const fs::path file = dir.path() / "ai.vellora.app.desktop";
  for (const auto& path : paths) {
    SCOPED_TRACE(path.string());
    const std::string text = desktop_entry_text({"ai.vellora.app", "Vellora", path});
    EXPECT_THAT(text, ::testing::StartsWith("[Desktop Entry]\nType=Application\nName=Vellora\n"));
    EXPECT_THAT(command_of(text), ::testing::ElementsAre(path.string()));

    std::ofstream(file, std::ios::trunc) << text;
    auto checked = process::run("desktop-file-validate", {file.string()});
    ASSERT_TRUE(checked) << "desktop-file-validate (desktop-file-utils) is missing";
    EXPECT_TRUE(checked->status.success()) << checked->out << checked->err;
    EXPECT_EQ(checked->out + checked->err, "");
  }
  // A path without special characters is written as it is.
  EXPECT_THAT(desktop_entry_text({"ai.vellora.app", "Vellora", "/opt/Vellora/vellora"}),
              ::testing::HasSubstr("\nExec=/opt/Vellora/vellora\n"));
}

}  // namespace
}  // namespace vellora::platform::linux
