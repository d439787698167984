// Start-up and setup on the headless desktop: a fresh home, stored settings,
// the hot-key fallback, the bundled llama-server, dictation at launch and a
// second launch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "core/env.h"
#include "platform/autostart_entry.h"
#include "platform/headless/autostart_entry.h"
#include "platform/headless/recording_app.h"
#include "platform/headless/system_tools.h"
#include "shell/autostart.h"
#include "shell/diagnostics.h"
#include "shell/models.h"
#include "support/headless_tools.h"
#include "support/process_scan.h"
#include "support/scoped_env.h"
#include "support/wait.h"

namespace vellora::testing_support {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// gtest takes ownership of the environment registered here and runs its set-up once, before the
// first test in the binary. The pointer is kept only so the registration happens during static
// initialisation.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// StartupTest adds nothing to AppFixture. It gathers the start-up cases under one name.
class StartupTest : public AppFixture {};

// Returns, in order, every line of text that begins with prefix, without its newline. A trailing
// newline yields no extra empty line, so "a\n[x]\n" with prefix "[" gives only "[x]".
std::vector<std::string> lines_with(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// The variables set first stand for what a previous run left in the environment. After start, the
// settings-driven ones are rewritten from the defaults, while VELLORA_LLAMA_SERVER, being set
// already, is kept. A login-item file and a desktop autostart entry are planted so that their
// removal shows autostart being turned off.
TEST_F(StartupTest, AFreshHomeGetsTheDefaults) {
  // What the environment said before setup is overwritten by the settings.
  ScopedEnv inject("VELLORA_INJECT", "0");
  ScopedEnv keep("VELLORA_KEEP_MODELS", "1");
  ScopedEnv lang("VELLORA_LANG", "de");
  ScopedEnv server("VELLORA_LLAMA_SERVER", "/nowhere/llama-server");
  // With VELLORA_AUTOSTART unset, launch starts no dictation. Only the exact value "1" would, as
  // DictationStartsAtLaunchOnlyForExactlyOne checks.
  ScopedEnv autostart("VELLORA_AUTOSTART", std::nullopt);
  write_text(autostart::agent_path(), "<plist/>");
  platform::headless::set_autostart_entry("ai.vellora.app", "/elsewhere/vellora");
  // recent_logs keeps entries from earlier tests in the process, so its length now marks where
  // this start's entries begin. The erase below drops everything older.
  const std::size_t logged_before = diagnostics::recent_logs().size();

  // Standard error is captured across start and read right after it, so only the start's own lines
  // are compared.
  StderrFile err;
  auto* app = start();
  ASSERT_TRUE(app);
  const std::string out = err.text();

  EXPECT_FALSE(service().keep_models());
  EXPECT_TRUE(service().inject_enabled());
  EXPECT_EQ(env::get("VELLORA_LANG"), "auto");
  EXPECT_EQ(env::get("VELLORA_LLAMA_SERVER"), "/nowhere/llama-server") << "a set variable is never changed";
  EXPECT_EQ(ui_lang(), "en");
  // No model file exists in the fresh home, so the tray reports the model as not ready.
  EXPECT_FALSE(tray::MODEL_READY());
  EXPECT_FALSE(std::filesystem::exists(autostart::agent_path())) << "the login item is removed";
  EXPECT_EQ(platform::headless::autostart_entry("ai.vellora.app"), std::nullopt) << "with the desktop's entry";
  EXPECT_FALSE(std::filesystem::exists(settings_file())) << "nothing was saved";

  // Start creates the models folder under the environment's home even though no model is in it.
  const auto models_folder = AppEnvironment::home() / "Library/Application Support/com.vellorahq.vellora/models";
  EXPECT_TRUE(std::filesystem::is_directory(models_folder));
  // Only lines beginning with "[" are compared, in the order start wrote them: the missing model,
  // autostart, the loaded settings, then the registered default hot-key.
  EXPECT_THAT(lines_with(out, "["),
              ElementsAre("[models] whisper modeli bulunamadı — " + models_folder.string() + " klasörüne indirin",
                          "[autostart] kapatıldı",
                          "[settings] yüklendi: keep_models=false inject=true lang=auto",
                          "[hotkey] kayıtlı: Alt+Super+KeyD (⌥⌘D)"));

  auto logged = diagnostics::recent_logs();
  // Cutting at the earlier count leaves exactly the entries this start added, which must be two.
  logged.erase(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(logged_before));
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_THAT(logged[0], HasSubstr("] [startup] setup başladı"));
  EXPECT_THAT(logged[1], HasSubstr("] [startup] model hazır: false"));

  auto window = app->window("main");
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->visible);
  // 460 by 640 at the origin is the window as created. With no stored geometry, nothing moves or
  // resizes it.
  EXPECT_EQ(window->size, (platform::PhysicalSize{460, 640})) << "no geometry applied";
  EXPECT_EQ(window->position, (platform::PhysicalPosition{0, 0}));
  EXPECT_EQ(window->theme_override, std::nullopt) << "the window follows the system";

  // Only the default shortcut, Alt plus Super with KeyD, is registered.
  EXPECT_THAT(app->shortcuts(), ElementsAre(platform::Shortcut{platform::kAlt | platform::kSuper, "KeyD"}));

  auto t = app->tray("main");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tooltip, "Vellora AI") << "the darkness did not change, so no state was set";
  EXPECT_TRUE(t->icon_is_template);
  ASSERT_TRUE(t->menu);
  // The status entry holds the state text before the tab and the version after it.
  EXPECT_EQ(platform::entry_text(t->menu->items.front()), "No speech model installed\tv0.3.0");
  // No call made to the headless desktop during start was recorded as failed.
  EXPECT_TRUE(app->failures().empty());
}

// Every stored field differs from its default, so each one's effect can be seen on its own.
TEST_F(StartupTest, StoredSettingsAreApplied) {
  store(R"({"keep_models": true, "inject_enabled": false, "lang": "de", "ui_lang": "ja", "theme": "dark",
            "hotkey": "Control+Shift+Digit1", "autostart": true,
            "window_x": 30, "window_y": 40, "window_w": 500, "window_h": 600})");
  // The menu bar stays light (the window's own theme is not asked).
  platform::headless::script_tool("defaults", testing_support::exited(1, ""));
  StderrFile err;
  auto* app = start();
  ASSERT_TRUE(app);

  EXPECT_TRUE(service().keep_models());
  EXPECT_FALSE(service().inject_enabled());
  EXPECT_EQ(env::get("VELLORA_LANG"), "de");
  EXPECT_EQ(ui_lang(), "ja");
  auto window = app->window("main");
  EXPECT_EQ(window->size, (platform::PhysicalSize{500, 600}));
  EXPECT_EQ(window->position, (platform::PhysicalPosition{30, 40}));
  EXPECT_EQ(window->theme_override, platform::Theme::Dark);
  EXPECT_TRUE(autostart::is_enabled());
  // With autostart stored as on, the desktop entry points at the running executable, read through
  // /proc/self/exe.
  EXPECT_EQ(platform::headless::autostart_entry("ai.vellora.app"), std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_THAT(app->shortcuts(),
              ElementsAre(platform::Shortcut{platform::kControl | platform::kShift, "Digit1"}));
  // The settings line stops at lang: interface language, theme, hot-key and geometry are not part
  // of it.
  EXPECT_THAT(err.text(), HasSubstr("[settings] yüklendi: keep_models=true inject=false lang=de\n"));

  // The menu was built before the stored interface language was applied.
  auto t = app->tray("main");
  // Quit still reads in English although ui_lang is "ja". The menu was built before the stored
  // language took effect.
  const auto* quit = platform::find_item(*t->menu, "quit");
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(platform::entry_text(*quit), "Quit Vellora");
}

// Only the exact lower-case "dark" and "light" give a theme override. "auto", "Dark" and the empty
// string all leave the window following the system.
TEST_F(StartupTest, ThemeSettingIsComparedExactly) {
  struct Case {
    const char* stored;
    std::optional<platform::Theme> theme;
  };
  for (const Case& c : {Case{"dark", platform::Theme::Dark}, Case{"light", platform::Theme::Light},
                        Case{"auto", std::nullopt}, Case{"Dark", std::nullopt}, Case{"", std::nullopt}}) {
    // Each round drops the previous application before starting one from the new settings, so only
    // one runs at a time.
    app_.reset();
    store_with({{"theme", c.stored}});
    auto* app = start();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->window("main")->theme_override, c.theme) << c.stored;
  }
}

TEST_F(StartupTest, AnInstalledModelMakesTheTrayReady) {
  ScopedEnv lang("VELLORA_LANG", std::nullopt);
  // Where the application's models folder will be once setup has found it.
  const auto model = AppEnvironment::home() / "Library/Application Support/com.vellorahq.vellora/models" /
                     models::find("turbo")->file;
  // A file at the catalogue's path for "turbo" is what lets start find an installed model.
  write_text(model, "model");
  StderrFile err;
  auto* app = start();
  ASSERT_TRUE(app);
  EXPECT_TRUE(tray::MODEL_READY());
  EXPECT_EQ(platform::entry_text(app->tray("main")->menu->items.front()), "Ready\tv0.3.0");
  EXPECT_THAT(err.text(), Not(HasSubstr("[models]")));
  // The file sits in the environment's home, which later tests share, so it is removed to let them
  // start without a model.
  std::filesystem::remove(model);
}

// "Hyper" is rejected as an unsupported key, so registration fails. Start then registers the
// default and saves it, leaving the other stored fields, such as lang "fr", as they were.
TEST_F(StartupTest, AHotKeyThatDoesNotRegisterFallsBackToTheDefaultAndSavesIt) {
  store_with({{"hotkey", "Alt+Hyper+KeyD"}, {"lang", "fr"}});
  StderrFile err;
  auto* app = start();
  ASSERT_TRUE(app);
  EXPECT_THAT(err.text(), HasSubstr("[hotkey] geçersiz kısayol 'Alt+Hyper+KeyD': UnsupportedKey(\"Hyper\")"
                                    " — varsayılana dönülüyor\n[hotkey] kayıtlı: Alt+Super+KeyD (⌥⌘D)\n"));
  EXPECT_THAT(app->shortcuts(), ElementsAre(platform::Shortcut{platform::kAlt | platform::kSuper, "KeyD"}));
  const Settings saved = settings::load();
  EXPECT_EQ(saved.hotkey, "Alt+Super+KeyD");
  EXPECT_EQ(saved.lang, "fr") << "only the hot-key changed";
}

// The values "1 " with a space, "true", empty and "01" must not start dictation; only the exact
// "1" does. With no model that start fails and writes an "[autostart] " line, so counting those
// lines counts the starts that were tried.
TEST_F(StartupTest, DictationStartsAtLaunchOnlyForExactlyOne) {
  // The start fails (there is no model), which says that it was tried.
  StderrFile err;
  // One capture spans all five launches, so a start from any of the first four would add a line to
  // it.
  for (const char* value : {"1 ", "true", "", "01"}) {
    ScopedEnv autostart("VELLORA_AUTOSTART", value);
    app_.reset();
    ASSERT_TRUE(start());
  }
  {
    ScopedEnv autostart("VELLORA_AUTOSTART", "1");
    app_.reset();
    ASSERT_TRUE(start());
    // The launch start runs on its own worker, so its line is awaited for up to 20 seconds.
    ASSERT_TRUE(err.wait_for("[autostart] ", 20s));
  }
  // The launch worker must be gone before the text is read, so that no later line can still
  // appear.
  ASSERT_TRUE(wait_threads_gone({"startup_dictation_worker"}, 20s));
  const auto tried = lines_with(err.text(), "[autostart] ");
  ASSERT_EQ(tried.size(), 1u) << "only \"1\" starts dictation";
  EXPECT_THAT(tried[0], HasSubstr("[autostart] whisper modeli yüklenemedi"));
  EXPECT_TRUE(app_->payloads("dictation://error").empty()) << "a failed start at launch reaches standard error only";
}

// adopt_bundled_llama_server is called directly on the running application, once per case. Each
// case sets the variable, whether the bundled program exists and whether the resource folder is
// known, then checks the variable and the single log line.
TEST_F(StartupTest, TheBundledLlamaServerIsAdoptedOnlyWhenTheVariableIsUnset) {
  auto* app = start();
  ASSERT_TRUE(app);
  TempDir resources;
  const auto program = resources.path() / "llama" / "llama-server";
  struct Case {
    const char* what;
    std::optional<std::string> before;
    bool file;
    bool known;
    std::optional<std::string> after;
  };
  // A value that is not valid UTF-8 counts as unset and is replaced. A set value is kept even when
  // its file is missing. A missing file or an unknown resource folder leaves the variable unset.
  for (const Case& c : std::vector<Case>{
           {"unset, file present", std::nullopt, true, true, program.string()},
           {"not valid Unicode counts as unset", "\xff", true, true, program.string()},
           {"set to a missing file", "/nowhere", true, true, "/nowhere"},
           {"unset, file missing", std::nullopt, false, true, std::nullopt},
           {"unset, resource folder unknown", std::nullopt, true, false, std::nullopt},
       }) {
    SCOPED_TRACE(c.what);
    ScopedEnv server("VELLORA_LLAMA_SERVER", c.before);
    // The llama folder is cleared every round, so a file from an earlier case cannot make a later
    // one adopt.
    std::filesystem::remove_all(resources.path() / "llama");
    if (c.file) write_text(program, "#!/bin/sh\n");
    app->set_resource_dir(c.known ? std::optional(resources.path()) : std::nullopt);
    StderrFile err;
    adopt_bundled_llama_server(app->handle());
    EXPECT_EQ(env::get("VELLORA_LLAMA_SERVER"), c.after);
    // Adoption is recognised by the variable ending up equal to the bundled path, and only then is
    // the log line expected.
    const bool adopted = c.after == program.string();
    EXPECT_EQ(err.text(), adopted ? "[llama] gömülü sunucu: " + program.string() + "\n" : "");
  }
  // A folder of that name is not the program.
  ScopedEnv server("VELLORA_LLAMA_SERVER", std::nullopt);
  std::filesystem::remove_all(resources.path() / "llama");
  // A directory now stands at the program's path. Adoption must skip it and leave the variable
  // unset.
  std::filesystem::create_directories(program);
  adopt_bundled_llama_server(app->handle());
  EXPECT_EQ(env::get("VELLORA_LLAMA_SERVER"), std::nullopt);
}

// The second launch's arguments and working folder play no part: it shows and focuses the main
// window.
TEST_F(StartupTest, ASecondLaunchShowsAndFocusesTheWindow) {
  auto* app = start();
  ASSERT_TRUE(app);
  ASSERT_FALSE(app->window("main")->visible);
  app->second_launch({"vellora", "--ignored"}, "/tmp");
  EXPECT_TRUE(app->window("main")->visible);
  EXPECT_TRUE(app->window("main")->focused);
  // Already visible: it is focused again.
  ASSERT_TRUE(app->handle().run_on_main_thread([&] { (void)app->handle().get_window("main")->hide(); }));
  app->second_launch({}, "");
  EXPECT_TRUE(app->window("main")->visible);
}

// Emitting "recording" on the status channel sets the recording flag and the tooltip, which shows
// that setup installed the tray's listener.
TEST_F(StartupTest, AStatusEventDrivesTheTrayAfterSetupAndTicksFollow) {
  auto* app = start();
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->handle().emit("dictation://status", "recording"));
  EXPECT_TRUE(state_flags::RECORDING());
  EXPECT_EQ(app->tray("main")->tooltip, "Vellora AI — Recording");
  // The tick thread puts the running clock into the status item.
  std::string status;
  // Polls every 50 ms for up to 30 s until the tick thread has written one second of recording
  // into the status item.
  wait_until(
      [&] {
        status = platform::entry_text(app->tray("main")->menu->items.front());
        return status == "Recording 0:01\tv0.3.0";
      },
      30s, 50ms);
  EXPECT_EQ(status, "Recording 0:01\tv0.3.0");
}

// Setup's retry and tick threads belong to the application: when its loop
// ends they end too, the ticking one included, even before the retry's
// 600 ms have passed, and nothing of ours holds the application any more.
TEST_F(StartupTest, SetupsThreadsEndWithTheApplication) {
  ASSERT_TRUE(start());
  // Right after start, each of setup's two threads exists exactly once.
  EXPECT_THAT(threads_named("status_tick_worker"), SizeIs(1));
  EXPECT_THAT(threads_named("activation_retry_worker"), SizeIs(1));
  // The checks that follow run at once, with no waiting, so resetting the application must itself
  // have ended both threads.
  app_.reset();
  EXPECT_THAT(threads_named("status_tick_worker"), IsEmpty());
  EXPECT_THAT(threads_named("activation_retry_worker"), IsEmpty());
  // A count of one means no thread, listener or handle kept a copy of the application's state
  // after the reset.
  EXPECT_EQ(state_.use_count(), 1) << "only the test holds the application's state";
}

}  // namespace
}  // namespace vellora::testing_support
