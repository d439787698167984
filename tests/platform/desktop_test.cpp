// The Linux desktop shell end to end: a small application (desktop_fixture)
// under a private Xvfb and session bus, driven the way a person and a tray
// host would: the tray menu read and clicked over D-Bus, a second launch,
// the hot-key pressed with xdotool, the page talking through the bridge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "support/dbus_menu.h"
#include "support/desktop_session.h"
#include "support/output_lines.h"
#include "support/run.h"
#include "support/screen_picture.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "support/x11_window.h"

namespace vellora::testing_support {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/vellora/Menu";
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/vellora";
constexpr auto kStartLimit = 30s;

class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto session = DesktopSession::start();
    ASSERT_TRUE(session) << session.error().long_form();
    desktop_ = std::move(*session);
  }
  static void TearDownTestSuite() { desktop_.reset(); }

  void SetUp() override {
    // Each test has its own run-time folder (single-instance lock) and home.
    runtime_dir_ = std::make_unique<TempDir>();
    std::filesystem::permissions(runtime_dir_->path(), std::filesystem::perms::owner_all);
    runtime_env_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime_dir_->path().string());
  }

  struct Running {
    process::Child child;
    OutputLines out;
  };

  static std::unique_ptr<Running> launch(const std::vector<std::string>& args = {}) {
    auto child = spawn_test_child(VELLORA_DESKTOP_FIXTURE, args,
                                       {.in = process::Stdio::Null, .out = process::Stdio::Pipe,
                                        .err = process::Stdio::Inherit});
    if (!child) {
      ADD_FAILURE() << child.error().long_form();
      return nullptr;
    }
    int fd = child->stdout_fd();
    return std::unique_ptr<Running>(new Running{std::move(*child), OutputLines(fd)});
  }

  static std::unique_ptr<Running> launch_ready(const std::vector<std::string>& args = {}) {
    auto app = launch(args);
    if (!app) return nullptr;
    auto ready = app->out.wait_for("[fixture] ready", kStartLimit);
    if (!ready) {
      ADD_FAILURE() << "the fixture did not get ready";
      return nullptr;
    }
    return app;
  }

  static bool window_visible() { return shown_window_titled("Vellora").has_value(); }

  static void quit(Running& app, const std::string& bus) {
    auto menu = read_dbus_menu(bus, kMenuPath);
    ASSERT_TRUE(menu) << menu.error().long_form();
    const auto* quit = menu->find_label("Do quit");
    ASSERT_NE(quit, nullptr);
    auto clicked = click_dbus_menu(bus, kMenuPath, quit->id);
    // The application may be gone before the bus carried its answer back.
    if (!clicked) {
      EXPECT_THAT(clicked.error().long_form(), HasSubstr("NoReply"));
    }
    auto status = app.child.wait_for(10s);
    ASSERT_TRUE(status && *status) << "the fixture did not end";
    EXPECT_TRUE((*status)->success()) << (*status)->describe();
  }

  static inline std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<TempDir> runtime_dir_;
  std::unique_ptr<ScopedEnv> runtime_env_;
  TempHome home_;
};

std::vector<std::string> labels(const DbusMenuItem& menu) {
  std::vector<std::string> out;
  for (const auto& c : menu.children) out.push_back(c.type == "separator" ? "---" : c.label);
  return out;
}

TEST_F(DesktopTest, TrayMenuIsExportedOverDbusAndFollowsChanges) {
  auto app = launch_ready();
  ASSERT_TRUE(app);
  EXPECT_THAT(app->out.lines(), ::testing::Contains(HasSubstr("ready window=yes visible=false updater=yes desktop=light")));
  auto bus = bus_name_of_pid(app->child.pid(), kItemPath, 10s);
  ASSERT_TRUE(bus) << bus.error().long_form();

  auto menu = read_dbus_menu(*bus, kMenuPath);
  ASSERT_TRUE(menu) << menu.error().long_form();
  EXPECT_THAT(labels(*menu), ::testing::ElementsAre("Ready\tv0.3.0", "---", "Start Dictation", "Stop Dictation",
                                                    "Checked item", "Models…", "---", "Do tick", "Do rebuild",
                                                    "Do show", "Do geometry", "Do dark", "Do follow", "Do quit"));
  const auto& items = menu->children;
  EXPECT_FALSE(items[0].enabled);
  EXPECT_TRUE(items[2].enabled);
  EXPECT_TRUE(items[2].has_icon);
  EXPECT_THAT(items[2].shortcut, ::testing::ElementsAre(::testing::ElementsAre("Alt", "Super", "d")));
  EXPECT_FALSE(items[3].enabled);
  EXPECT_TRUE(items[3].shortcut.empty()) << "an accelerator that does not parse gives no shortcut";
  EXPECT_EQ(items[4].toggle_state, 1);
  ASSERT_EQ(items[5].children.size(), 2u);
  EXPECT_EQ(items[5].children[0].label, "Small  ·  181 MB");
  EXPECT_EQ(items[5].children[0].toggle_state, 1);
  EXPECT_FALSE(items[5].children[1].enabled);

  auto title = notifier_property(*bus, kItemPath, "Title");
  ASSERT_TRUE(title) << title.error().long_form();
  EXPECT_EQ(*title, "Vellora AI");
  auto icon = notifier_property(*bus, kItemPath, "IconName");
  ASSERT_TRUE(icon) << icon.error().long_form();
  ASSERT_TRUE(std::filesystem::exists(*icon)) << *icon;
  {
    // The glyph as PNG: 44×44 in the header.
    std::ifstream png(*icon, std::ios::binary);
    unsigned char header[24] = {};
    png.read(reinterpret_cast<char*>(header), sizeof header);
    EXPECT_EQ(header[19], 44);
    EXPECT_EQ(header[23], 44);
  }

  // A host's click reaches the menu-event handler with the item's id; a
  // click on a disabled item (a plain one, a check item) changes nothing.
  ASSERT_TRUE(click_dbus_menu(*bus, kMenuPath, items[3].id));
  ASSERT_TRUE(click_dbus_menu(*bus, kMenuPath, items[5].children[1].id));
  ASSERT_TRUE(click_dbus_menu(*bus, kMenuPath, items[2].id));
  EXPECT_TRUE(app->out.wait_for("[fixture] menu start", 10s));
  EXPECT_FALSE(app->out.wait_for("[fixture] menu stop", 0ms));
  EXPECT_FALSE(app->out.wait_for("[fixture] menu stt:large", 0ms));
  auto after_disabled = read_dbus_menu(*bus, kMenuPath);
  ASSERT_TRUE(after_disabled);
  EXPECT_EQ(after_disabled->children[5].children[1].toggle_state, items[5].children[1].toggle_state);
  ASSERT_TRUE(click_dbus_menu(*bus, kMenuPath, items[5].children[0].id));
  EXPECT_TRUE(app->out.wait_for("[fixture] menu stt:small", 10s));

  // The status item changes in place from another thread.
  ASSERT_TRUE(click_dbus_menu(*bus, kMenuPath, menu->find_label("Do tick")->id));
  ASSERT_TRUE(app->out.wait_for("[fixture] ticked", 10s));
  auto ticked = read_dbus_menu(*bus, kMenuPath);
  ASSERT_TRUE(ticked);
  EXPECT_EQ(ticked->children[0].label, "Recording 0:01\tv0.3.0");

  // Icon, tooltip and the whole menu replaced from a worker thread.
  ASSERT_TRUE(click_dbus_menu(*bus, kMenuPath, menu->find_label("Do rebuild")->id));
  ASSERT_TRUE(app->out.wait_for("[fixture] rebuilt", 10s));
  auto rebuilt = read_dbus_menu(*bus, kMenuPath);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt->find_label("Start Again"), nullptr);
  EXPECT_EQ(rebuilt->find_label("Start Dictation"), nullptr);
  EXPECT_EQ(notifier_property(*bus, kItemPath, "Title").value_or(""), "Vellora AI — Recording");
  auto new_icon = notifier_property(*bus, kItemPath, "IconName");
  ASSERT_TRUE(new_icon);
  EXPECT_NE(*new_icon, *icon);
  EXPECT_TRUE(std::filesystem::exists(*new_icon));
  // The new menu's status item is the live one now.
  const auto mark = app->out.lines().size();
  ASSERT_TRUE(click_dbus_menu(*bus, kMenuPath, rebuilt->find_label("Do tick")->id));
  ASSERT_TRUE(app->out.wait_for("[fixture] ticked", 10s, mark));
  EXPECT_EQ(read_dbus_menu(*bus, kMenuPath).value().children[0].label, "Recording 0:01\tv0.3.0");

  quit(*app, *bus);
  EXPECT_TRUE(app->out.wait_for("[fixture] exit 0", 20s));
  EXPECT_FALSE(std::filesystem::exists(*new_icon)) << "tray images are removed at exit";
}

TEST_F(DesktopTest, SecondLaunchShowsTheHiddenWindow) {
  auto app = launch_ready();
  ASSERT_TRUE(app);
  auto bus = bus_name_of_pid(app->child.pid(), kItemPath, 10s);
  ASSERT_TRUE(bus) << bus.error().long_form();
  EXPECT_FALSE(window_visible()) << "the window starts hidden";

  auto second = launch({"--from", "second launch"});
  ASSERT_TRUE(second);
  auto ended = second->child.wait_for(15s);
  ASSERT_TRUE(ended && *ended) << "the second launch did not end";
  EXPECT_TRUE((*ended)->success()) << (*ended)->describe();
  EXPECT_FALSE(second->out.wait_for("[fixture] ready", 0ms)) << "the second launch set nothing up";

  auto line = app->out.wait_for("[fixture] second launch", 10s);
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, HasSubstr(R"("--from","second launch"])"));
  EXPECT_THAT(*line, HasSubstr("cwd=" + std::filesystem::current_path().string()));

  EXPECT_TRUE(wait_until(window_visible, 30s, 100ms)) << "xdotool finds no visible window named Vellora";

  // The application's icon reaches the window manager, at the size it shows.
  const auto shown = shown_window_titled("Vellora");
  ASSERT_TRUE(shown) << "the window is no longer shown";
  auto icon = run_ok("xprop", {"-id", std::to_string(*shown), "-len", "12", "_NET_WM_ICON"});
  ASSERT_TRUE(icon) << icon.error().long_form();
  EXPECT_THAT(*icon, HasSubstr("Icon (256 x 256)"));

  // A picture of the shown window, kept as a test artefact, once its page
  // has painted (its line of text).
  const Status shot = save_screen_once_painted(
      std::filesystem::path(VELLORA_BINARY_DIR) / "artifacts/desktop_window.png", "460x640+0+0");
  EXPECT_TRUE(shot) << shot.error().long_form();

  // Geometry in physical pixels, the minimum size kept, the one monitor.
  auto menu = read_dbus_menu(*bus, kMenuPath);
  ASSERT_TRUE(menu);
  ASSERT_TRUE(click_dbus_menu(*bus, kMenuPath, menu->find_label("Do geometry")->id));
  auto geometry = app->out.wait_for("[fixture] geometry", 30s);
  ASSERT_TRUE(geometry);
  EXPECT_THAT(*geometry, HasSubstr("size=420x520 pos=33,44 monitors=0,0 1280x800;"));
  EXPECT_TRUE(app->out.wait_for("[fixture] window main moved 33,44", 20s));
  EXPECT_TRUE(app->out.wait_for("[fixture] window main resized 420x520", 20s));

  // The theme: set, reported by the window and by an event, then back to the system's.
  ASSERT_TRUE(click_dbus_menu(*bus, kMenuPath, menu->find_label("Do dark")->id));
  // The desktop's own preference stays what it was.
  EXPECT_TRUE(app->out.wait_for("[fixture] theme now dark desktop=light", 10s));
  EXPECT_TRUE(app->out.wait_for("[fixture] window main theme-changed dark", 20s));
  ASSERT_TRUE(click_dbus_menu(*bus, kMenuPath, menu->find_label("Do follow")->id));
  EXPECT_TRUE(app->out.wait_for("[fixture] theme now light desktop=light", 10s));
  EXPECT_TRUE(app->out.wait_for("[fixture] window main theme-changed light", 20s));

  quit(*app, *bus);
}

TEST_F(DesktopTest, PageReachesCommandsAndEventsThroughTheBridge) {
  auto app = launch_ready();
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->out.wait_for("[fixture] page done", kStartLimit)) << "the page did not finish";
  std::vector<std::string> page;
  for (const auto& l : app->out.lines()) {
    if (l.starts_with("[fixture] page ")) page.push_back(l.substr(15));
  }
  auto echoed = nlohmann::json::parse(R"({"nested":{"list":[1,null,true]},"n":3,"text":"merhaba ğüş"})");
  EXPECT_THAT(page, ::testing::IsSupersetOf({
                        std::string("loaded function function"),
                        "echo " + echoed.dump(),
                        std::string(R"(fail rejected "istenen hata")"),
                        std::string("unknown rejected unknown command no_such_command"),
                        std::string("dropped rejected command dropped ended without an answer"),
                        std::string("array args rejected invalid args for command `echo`: expected an object"),
                        std::string("style served"),
                    }));
  // Both listeners get the first event; after unlisten only the first.
  auto count = [&](const std::string& text) { return std::count(page.begin(), page.end(), text); };
  EXPECT_EQ(count(R"(listener1 test://ping {"n":1,"s":"ğüş"})"), 2);
  EXPECT_EQ(count(R"(listener2 {"n":1,"s":"ğüş"})"), 1);
  EXPECT_EQ(count("other listener called"), 0);
  EXPECT_EQ(count("page error"), 0);
}

TEST_F(DesktopTest, HotKeyFiresAndAGrabbedKeyIsAnErrorValue) {
  auto app = launch_ready();
  ASSERT_TRUE(app);
  auto bus = bus_name_of_pid(app->child.pid(), kItemPath, 10s);
  ASSERT_TRUE(bus) << bus.error().long_form();
  EXPECT_THAT(app->out.lines(), ::testing::Not(::testing::Contains(HasSubstr("hotkey error"))));

  ASSERT_TRUE(run_ok("xdotool", {"key", "alt+super+d"}));
  EXPECT_TRUE(app->out.wait_for("[fixture] hotkey Alt+Super+KeyD pressed", 10s));
  EXPECT_TRUE(app->out.wait_for("[fixture] hotkey Alt+Super+KeyD released", 10s));

  // With CapsLock on the grab still matches.
  auto mark = app->out.lines().size();
  ASSERT_TRUE(run_ok("xdotool", {"key", "Caps_Lock"}));
  ASSERT_TRUE(run_ok("xdotool", {"key", "alt+super+d"}));
  ASSERT_TRUE(run_ok("xdotool", {"key", "Caps_Lock"}));
  EXPECT_TRUE(app->out.wait_for("[fixture] hotkey Alt+Super+KeyD pressed", 10s, mark));
  EXPECT_TRUE(app->out.wait_for("[fixture] hotkey Alt+Super+KeyD released", 10s, mark));
  // A different combination is not ours.
  mark = app->out.lines().size();
  ASSERT_TRUE(run_ok("xdotool", {"key", "alt+d"}));
  EXPECT_FALSE(app->out.wait_for("[fixture] hotkey", 500ms, mark));

  // Another program (a second fixture in its own run-time folder, so not a
  // second instance) cannot take the same combination: an error value.
  TempDir other_runtime;
  std::filesystem::permissions(other_runtime.path(), std::filesystem::perms::owner_all);
  ScopedEnv env("XDG_RUNTIME_DIR", other_runtime.path().string());
  auto other = launch_ready();
  ASSERT_TRUE(other);
  auto error = other->out.wait_for("[fixture] hotkey error", 20s);
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, HasSubstr("kısayol kaydedilemedi: FailedToRegister(\""));
  EXPECT_THAT(*error, HasSubstr("BadAccess"));
  auto other_bus = bus_name_of_pid(other->child.pid(), kItemPath, 10s);
  ASSERT_TRUE(other_bus);
  quit(*other, *other_bus);

  // An accelerator that does not parse is an error value too. (This one
  // also runs on a dark desktop, which the system tools report.)
  TempDir third_runtime;
  std::filesystem::permissions(third_runtime.path(), std::filesystem::perms::owner_all);
  ScopedEnv env3("XDG_RUNTIME_DIR", third_runtime.path().string());
  ScopedEnv dark("GTK_THEME", "Adwaita:dark");
  auto third = launch_ready({"--hotkey", "Alt+Hyper+KeyD"});
  ASSERT_TRUE(third);
  EXPECT_THAT(third->out.lines(), ::testing::Contains(HasSubstr("desktop=dark")));
  EXPECT_TRUE(third->out.wait_for(R"([fixture] hotkey error: geçersiz kısayol 'Alt+Hyper+KeyD': UnsupportedKey("Hyper"))", 20s));
  auto third_bus = bus_name_of_pid(third->child.pid(), kItemPath, 10s);
  ASSERT_TRUE(third_bus);
  quit(*third, *third_bus);

  // The first program still has its hot-key.
  mark = app->out.lines().size();
  ASSERT_TRUE(run_ok("xdotool", {"key", "alt+super+d"}));
  EXPECT_TRUE(app->out.wait_for("[fixture] hotkey Alt+Super+KeyD pressed", 10s, mark));
  quit(*app, *bus);
}

}  // namespace
}  // namespace vellora::testing_support
