// The vellora program itself on a private desktop (Xvfb and a session bus
// of its own), in a fresh home: it starts, reports its settings and the
// missing model, logs its banner, exports the tray over D-Bus, shows its
// window on a second launch and ends cleanly through the tray's quit item.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/process.h"
#include "support/dbus_menu.h"
#include "support/desktop_session.h"
#include "support/files.h"
#include "support/output_lines.h"
#include "support/process_scan.h"
#include "support/run.h"
#include "support/scoped_env.h"
#include "support/screen_picture.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "support/x11_window.h"
#include "support/xvfb_server.h"

namespace vellora::testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kItemPath = "/org/ayatana/NotificationItem/vellora";
constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/vellora/Menu";

bool window_visible() { return shown_window_titled("Vellora").has_value(); }

struct Running {
  process::Child child;
  OutputLines err;  // the program speaks on standard error
};

std::unique_ptr<Running> launch() {
  auto child = spawn_test_child(VELLORA_EXE, {}, {.in = process::Stdio::Null, .out = process::Stdio::Null,
                                                  .err = process::Stdio::Pipe});
  if (!child) {
    ADD_FAILURE() << child.error().long_form();
    return nullptr;
  }
  const int fd = child->stderr_fd();
  return std::unique_ptr<Running>(new Running{std::move(*child), OutputLines(fd)});
}

TEST(DesktopAppTest, StartsShowsItsWindowOnASecondLaunchAndQuitsFromTheTray) {
  auto desktop = DesktopSession::start();
  ASSERT_TRUE(desktop) << desktop.error().long_form();
  // A home and a run-time folder (the single-instance lock) of its own; the
  // home also marks every process the program starts.
  TempDir runtime;
  fs::permissions(runtime.path(), fs::perms::owner_all);
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
  TempHome home;
  for (const char* name : {"VELLORA_LANG", "VELLORA_AUTOSTART", "VELLORA_LLAMA_SERVER", "VELLORA_CORRECTOR",
                           "VELLORA_INJECT", "VELLORA_KEEP_MODELS", "GTK_THEME"}) {
    ::unsetenv(name);
  }
  const std::string marker = "HOME=" + home.path().string();

  auto app = launch();
  ASSERT_TRUE(app);
  const auto models = home.path() / "Library/Application Support/com.vellorahq.vellora/models";
  EXPECT_TRUE(app->err.wait_for("[settings] yüklendi: keep_models=false inject=true lang=auto", 30s));
  EXPECT_TRUE(app->err.wait_for("[models] whisper modeli bulunamadı — " + models.string() + " klasörüne indirin", 30s));
  EXPECT_TRUE(app->err.wait_for("[hotkey] kayıtlı: Alt+Super+KeyD (⌥⌘D)", 30s));

  auto bus = bus_name_of_pid(app->child.pid(), kItemPath, 20s);
  ASSERT_TRUE(bus) << bus.error().long_form();
  auto menu = read_dbus_menu(*bus, kMenuPath);
  ASSERT_TRUE(menu) << menu.error().long_form();
  ASSERT_FALSE(menu->children.empty());
  EXPECT_EQ(menu->children.front().label, "No speech model installed\tv0.3.0");
  EXPECT_FALSE(menu->children.front().enabled);
  EXPECT_EQ(notifier_property(*bus, kItemPath, "Title").value_or(""), "Vellora AI");

  const std::string log = read_file(home.path() / "Library/Logs/Vellora/vellora.log");
  EXPECT_THAT(log, HasSubstr("=== Vellora 0.3.0 başladı — "));
  EXPECT_THAT(log, HasSubstr("[startup] setup başladı"));
  EXPECT_THAT(log, HasSubstr("[startup] model hazır: false"));

  EXPECT_FALSE(window_visible()) << "the window starts hidden";

  // A second launch hands over to the running program and ends at once.
  auto second = launch();
  ASSERT_TRUE(second);
  auto ended = second->child.wait_for(20s);
  ASSERT_TRUE(ended && *ended) << "the second launch did not end";
  EXPECT_TRUE((*ended)->success()) << (*ended)->describe();
  EXPECT_FALSE(second->err.wait_for("[settings]", 0ms)) << "the second launch set nothing up";

  EXPECT_TRUE(wait_until(window_visible, 30s, 100ms)) << "xdotool finds no visible window named Vellora";
  // A picture of the shown window, kept as a test artefact, once the page
  // has painted (more than a few colours in the window's area).
  const Status shot = save_screen_once_painted(fs::path(VELLORA_BINARY_DIR) / "artifacts/vellora_window.png",
                                               "460x640+0+0");
  EXPECT_TRUE(shot) << "the window shows no page: " << shot.error().long_form();

  // A click on a corrector that is not installed (shown disabled) selects
  // nothing.
  const DbusMenuItem* models_menu = menu->find_label("Models…");
  ASSERT_NE(models_menu, nullptr);
  const DbusMenuItem* missing_corrector = nullptr;
  bool in_correctors = false;
  for (const auto& item : models_menu->children) {
    in_correctors = in_correctors || item.label == "Corrector";
    if (in_correctors && item.toggle_state && !item.enabled) {
      missing_corrector = &item;
      break;
    }
  }
  ASSERT_NE(missing_corrector, nullptr);
  const fs::path settings_file = home.path() / "Library/Application Support/Vellora/settings.json";
  const std::string settings_before = fs::exists(settings_file) ? read_file(settings_file) : "";
  ASSERT_TRUE(click_dbus_menu(*bus, kMenuPath, missing_corrector->id));

  // The status line keeps its text while nothing changes. A click passed
  // over answers nothing, so the test gives a wrong selection, and the
  // status tick (each second), time to show.
  std::this_thread::sleep_for(1200ms);
  auto again = read_dbus_menu(*bus, kMenuPath);
  ASSERT_TRUE(again) << again.error().long_form();
  EXPECT_EQ(again->children.front().label, "No speech model installed\tv0.3.0");
  EXPECT_EQ(fs::exists(settings_file) ? read_file(settings_file) : "", settings_before)
      << "the disabled corrector " << missing_corrector->label << " was selected";
  const DbusMenuItem* still_missing = again->find_label(missing_corrector->label);
  ASSERT_NE(still_missing, nullptr);
  EXPECT_EQ(still_missing->toggle_state, missing_corrector->toggle_state);

  // The orderly quit from the tray.
  const auto* quit = again->find_label("Quit Vellora");
  ASSERT_NE(quit, nullptr);
  auto clicked = click_dbus_menu(*bus, kMenuPath, quit->id);
  if (!clicked) {
    // The program may be gone before the bus carried its answer back.
    EXPECT_THAT(clicked.error().long_form(), HasSubstr("NoReply"));
  }
  auto status = app->child.wait_for(15s);
  ASSERT_TRUE(status && *status) << "the program did not end";
  EXPECT_TRUE((*status)->success()) << (*status)->describe();
  EXPECT_TRUE(app->err.wait_for("[quit] temiz kapanış başlıyor", 2s));
  for (const auto& line : app->err.lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("PANIK"))) << "no fatal failure on the way";
  }

  // WebKit's helper processes linger a little after the program; then
  // nothing it started is left.
  auto left = wait_processes_gone(marker, 15s);
  for (const auto& p : left) ADD_FAILURE() << "left behind: " << p.pid << " " << p.name;
}

// Without a display the program says why on standard error and in its log
// and ends with status 1: no abort, no core dump, no C++ runtime message.
TEST(DesktopAppTest, WithoutADisplayItSaysWhyAndExitsWithStatusOne) {
  TempDir runtime;
  fs::permissions(runtime.path(), fs::perms::owner_all);
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
  ScopedEnv no_display("DISPLAY", std::nullopt);
  ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  TempHome home;

  auto app = launch();
  ASSERT_TRUE(app);
  auto status = app->child.wait_for(30s);
  ASSERT_TRUE(status && *status) << "the program did not end";
  EXPECT_TRUE((*status)->exited) << (*status)->describe();
  EXPECT_EQ((*status)->code, 1) << (*status)->describe();

  EXPECT_TRUE(app->err.wait_for("Vellora başlatılamadı: the X display cannot be opened (DISPLAY is not set)", 5s));
  for (const auto& line : app->err.lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("terminate called"))) << "no C++ runtime message";
  }
  const std::string log = read_file(home.path() / "Library/Logs/Vellora/vellora.log");
  EXPECT_THAT(log, HasSubstr("] PANIK [main] Vellora başlatılamadı: the X display cannot be opened (DISPLAY is not set) @ "));
}

}  // namespace
}  // namespace vellora::testing_support
