// The tray icon on the headless desktop: its looks, the status listener,
// the status line and its ticks, the menu bar's darkness, and the two small
// helpers every start path uses.
#include "shell/tray.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "assets/dist_assets.h"
#include "core/env.h"
#include "platform/backend.h"
#include "platform/headless/app.h"
#include "platform/headless/backend.h"
#include "platform/headless/recording_app.h"
#include "platform/headless/system_tools.h"
#include "platform/system_tools.h"
#include "shell/context.h"
#include "shell/i18n.h"
#include "shell/icons.h"
#include "shell/models.h"
#include "shell/start_inputs.h"
#include "shell/state_flags.h"
#include "shell/ui_lang.h"
#include "support/headless_tools.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace vellora {
namespace {

using namespace std::chrono_literals;
using platform::Event;
using tray::State;
using testing_support::ScopedEnv;

// Installs the headless platform backend before the first test runs, so every platform call made
// by these tests goes to the headless implementation.
class HeadlessBackend : public ::testing::Environment {
 public:
  void SetUp() override { platform::use_backend(platform::headless::backend()); }
};
// The registration runs during static initialization, and gtest takes ownership of the environment
// it is given.
const auto* const kBackend = ::testing::AddGlobalTestEnvironment(new HeadlessBackend);

// Resets shared process state before and after each test, because the tray reads global flags
// (recording, loading, model readiness, the current download and queue) that would otherwise carry
// over from one test into the next.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::reset_process_state(); }
  void TearDown() override { testing_support::reset_process_state(); }

  // A desktop whose setup creates the tray, as start-up does.
  static std::unique_ptr<platform::headless::App> start_with_tray() {
    // The builder manages an AppState and runs tray::create in its setup, so the tray icon exists
    // by the time start returns.
    platform::Builder builder;
    builder.manage(std::make_shared<AppState>());
    builder.setup([](const platform::AppHandle& app) { return tray::create(app); });
    auto app = platform::headless::App::start(std::move(builder), generated_context(assets::dist_assets()));
    // A failed start marks the test failed and returns null, which every caller catches with
    // ASSERT_TRUE before it uses the app.
    if (!app) {
      ADD_FAILURE() << app.error().long_form();
      return nullptr;
    }
    return std::move(*app);
  }

  // These tests treat the first menu entry as the status line. A missing tray, menu or entry
  // yields the literal "<no menu>", so the failure shows up as a mismatched string rather than a
  // crash.
  static std::string status_entry(const platform::headless::App& app) {
    auto t = app.tray("main");
    if (!t || !t->menu || t->menu->items.empty()) return "<no menu>";
    return platform::entry_text(t->menu->items.front());
  }

  // Temporary home directory that lives as long as the test; the missing-model test builds its
  // expected models folder path from it.
  testing_support::TempHome home_;
};

TEST_F(TrayTest, StatusTextTakesTheFirstConditionThatApplies) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* what;
    std::optional<std::pair<std::string, std::uint64_t>> download;
    std::size_t queued;
    bool recording;
    std::optional<std::chrono::milliseconds> recording_for;
    bool loading;
    bool ready;
    const char* language;
    std::string expected;
  };
  const std::pair<std::string, std::uint64_t> turbo{"turbo", 42};
  // The cases trace the order of precedence. A running download wins whatever dictation does, with
  // "(+N)" appended only when N items are queued; queued items alone show nothing. A recording
  // shows whole minutes and truncated seconds, so 75900 ms becomes 75 s, shown as 1:15, and 3600 s
  // stays 60:00 instead of rolling into hours. "es" falls back to English wording, while "tr" has
  // its own.
  const std::vector<Case> cases = {
      {"download with two queued, whatever dictation does", turbo, 2, true, 5s, true, true, "en",
       "Downloading turbo — 42% (+2)"},
      {"download with nothing queued", turbo, 0, false, {}, false, false, "en", "Downloading turbo — 42%"},
      {"queued but nothing running", {}, 3, false, {}, false, true, "en", "Ready"},
      {"recording 75.9 s", {}, 0, true, 75900ms, false, true, "en", "Recording 1:15"},
      {"an hour stays minutes", {}, 0, true, 3600s, false, true, "en", "Recording 60:00"},
      {"just started", {}, 0, true, 0ms, false, true, "en", "Recording 0:00"},
      {"recording without an instant", {}, 0, true, {}, false, true, "en", "Recording 0:00"},
      {"recording wins over loading", {}, 0, true, 9s, true, false, "en", "Recording 0:09"},
      {"loading wins over the model check", {}, 0, false, {}, true, false, "en", "Preparing model…"},
      {"ready", {}, 0, false, {}, false, true, "en", "Ready"},
      {"no model", {}, 0, false, {}, false, false, "en", "No speech model installed"},
      {"Spanish lacks the status keys", {}, 0, false, {}, false, true, "es", "Ready"},
      {"Turkish has them", {}, 0, false, {}, false, true, "tr", "Hazır"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Resetting inside the loop matters because the cases share the same globals; otherwise a
    // download or queue left by one case would take precedence in the cases after it.
    testing_support::reset_process_state();
    // A download is represented by the current model name together with its last reported
    // percentage.
    if (c.download) {
      *models::CURRENT().lock() = c.download->first;
      models::LAST_PCT() = c.download->second;
    }
    // The queue entries' names play no part; only their count feeds the "(+N)" suffix.
    for (std::size_t i = 0; i < c.queued; ++i) models::QUEUE().lock()->push_back("q" + std::to_string(i));
    state_flags::RECORDING() = c.recording;
    state_flags::LOADING() = c.loading;
    tray::MODEL_READY() = c.ready;
    // Backdates the start instant so the elapsed time equals recording_for. With no instant set,
    // the status still reads 0:00.
    if (c.recording_for) *tray::recording_since().lock() = Clock::now() - *c.recording_for;
    EXPECT_EQ(tray::status_text(c.language), c.expected);
  }
  // status_line is status_text followed by a tab and the version. The flags left by the last case
  // say ready, so English gives "Ready".
  EXPECT_EQ(tray::status_line("en"), "Ready\tv0.3.0");
}

TEST_F(TrayTest, PayloadsAreStrippedOfQuotesAndComparedExactly) {
  struct Case {
    std::string payload;
    State state;
  };
  // Only surrounding double quotes are stripped, repeated pairs included (""recording"" still
  // matches). The rest must equal "recording" or "loading" exactly, so a different letter case, a
  // trailing space, an escaped quote inside, a JSON object, null, a number or an empty payload all
  // give Idle.
  for (const Case& c : std::vector<Case>{
           {R"("recording")", State::Recording},
           {"recording", State::Recording},
           {R"(""recording"")", State::Recording},
           {R"(""loading"")", State::Loading},
           {R"("loading")", State::Loading},
           {R"("Recording")", State::Idle},
           {R"("idle")", State::Idle},
           {R"("")", State::Idle},
           {"", State::Idle},
           {R"("recording ")", State::Idle},
           {R"("rec\"ording")", State::Idle},
           {R"({"state":"recording"})", State::Idle},
           {"null", State::Idle},
           {"42", State::Idle},
       }) {
    EXPECT_EQ(tray::state_for_payload(c.payload), c.state) << c.payload;
  }
}

TEST_F(TrayTest, CreationShowsTheIdleGlyphWithTheBareTooltipAndTheStatusLine) {
  // The menu-bar darkness is scripted before the tray is created, because creation reads it once
  // and stores the answer.
  testing_support::script_dark_menu_bar(false);
  tray::MODEL_READY() = true;
  auto app = start_with_tray();
  ASSERT_TRUE(app);
  auto t = app->tray("main");
  ASSERT_TRUE(t);
  EXPECT_FALSE(tray::DARK_MENU_BAR()) << "read at creation";
  // The idle glyph comes in its light variant and is marked as a template image, and the tooltip
  // carries no status suffix.
  EXPECT_EQ(t->icon, icons::image_for(State::Idle, false));
  EXPECT_TRUE(t->icon_is_template);
  EXPECT_EQ(t->tooltip, "Vellora AI");
  EXPECT_TRUE(t->menu_on_left_click);
  EXPECT_EQ(status_entry(*app), "Ready\tv0.3.0");
  // The build keeps a handle to its status entry so that later ticks can change its text without
  // rebuilding the menu.
  EXPECT_NE(*tray::status_item().lock(), nullptr) << "the build stored its status item";
}

TEST_F(TrayTest, StatusEventsSetFlagsTimerGlyphAndTooltip) {
  // A dark menu bar, so each glyph below is expected in its dark variant (second argument true).
  testing_support::script_dark_menu_bar(true);
  tray::MODEL_READY() = true;
  auto app = start_with_tray();
  ASSERT_TRUE(app);
  auto handle = app->handle();
  // The product's own listener, which holds the application weakly: one
  // that kept a handle would be stored in the core it keeps alive.
  tray::follow_events(handle);

  struct Step {
    nlohmann::json payload;
    State state;
    const char* tooltip;
    const char* status;
  };
  // Counts menu installations so far; each status event must add exactly one.
  int menus = app->tray("main")->menu_sets;
  // The last step sends a JSON object instead of a string. state_for_payload does not recognize
  // it, so it resets everything to Idle just as "idle" does.
  for (const Step& step : std::vector<Step>{
           {"loading", State::Loading, "Vellora AI — Preparing model…", "Preparing model…\tv0.3.0"},
           {"recording", State::Recording, "Vellora AI — Recording", "Recording 0:00\tv0.3.0"},
           {"idle", State::Idle, "Vellora AI — Ready", "Ready\tv0.3.0"},
           {nlohmann::json::object({{"state", "recording"}}), State::Idle, "Vellora AI — Ready", "Ready\tv0.3.0"},
       }) {
    SCOPED_TRACE(step.payload.dump());
    // Emitted from a worker, as the session and the start workers do.
    std::thread([&] { ASSERT_TRUE(handle.emit("dictation://status", step.payload)); }).join();
    EXPECT_EQ(state_flags::RECORDING().load(), step.state == State::Recording);
    EXPECT_EQ(state_flags::LOADING().load(), step.state == State::Loading);
    // The recording start instant is present only while recording and is cleared by any other
    // state.
    EXPECT_EQ(tray::recording_since().lock()->has_value(), step.state == State::Recording);
    auto t = app->tray("main");
    EXPECT_EQ(t->icon, icons::image_for(step.state, true));
    // Only the idle glyph is marked as a template; the recording and loading glyphs are not.
    EXPECT_EQ(t->icon_is_template, step.state == State::Idle);
    EXPECT_EQ(t->tooltip, step.tooltip);
    EXPECT_EQ(t->menu_sets, ++menus) << "every event rebuilds the menu";
    EXPECT_EQ(status_entry(*app), step.status) << "the rebuilt menu already sees the new flags";
  }

  // Every "recording" restarts the timer.
  *tray::recording_since().lock() = std::chrono::steady_clock::now() - 90s;
  state_flags::RECORDING() = true;
  ASSERT_TRUE(handle.emit("dictation://status", "recording"));
  EXPECT_EQ(tray::status_text("en"), "Recording 0:00");
}

// The models module tells the tray nothing itself: the tray follows its
// events. A download starting or ending, a finished download and a
// selection or deletion rebuild the menu; a request or a cancellation that
// leaves the running download alone does not.
TEST_F(TrayTest, ModelEventsRebuildTheMenuWhenWhatItShowsChanged) {
  auto app = start_with_tray();
  ASSERT_TRUE(app);
  auto handle = app->handle();
  tray::follow_events(handle);
  struct Step {
    const char* what;
    std::optional<std::string> running;  // the download running when the event comes
    const char* event;
    bool rebuilds;
    const char* status;
  };
  int menus = app->tray("main")->menu_sets;
  // The rows expect a queue event to rebuild only when the running download differs from the
  // previous one: none to small, small to none, none to turbo and turbo to none. Ready and
  // selection events rebuild every time.
  for (const Step& step : std::vector<Step>{
           {"a request while nothing runs", std::nullopt, "model://queue", false, "No speech model installed"},
           {"the download starts", "small", "model://queue", true, "Downloading small — 0%"},
           {"another request while it runs", "small", "model://queue", false, "Downloading small — 0%"},
           {"the download ends", std::nullopt, "model://queue", true, "No speech model installed"},
           {"the next one starts", "turbo", "model://queue", true, "Downloading turbo — 0%"},
           {"it ends", std::nullopt, "model://queue", true, "No speech model installed"},
           {"a finished download", std::nullopt, "model://ready", true, "No speech model installed"},
           {"a selection", std::nullopt, "model://selection", true, "No speech model installed"},
       }) {
    SCOPED_TRACE(step.what);
    *models::CURRENT().lock() = step.running;
    // Emitted from a worker, as the download worker and the model switch do.
    std::thread([&] { ASSERT_TRUE(handle.emit(step.event, nlohmann::json::array())); }).join();
    if (step.rebuilds) ++menus;
    EXPECT_EQ(app->tray("main")->menu_sets, menus);
    // With no model ready and nothing downloading, the line falls back to "No speech model
    // installed", always followed by the version.
    EXPECT_EQ(status_entry(*app), std::string(step.status) + "\tv0.3.0");
  }
}

TEST_F(TrayTest, TooltipFollowsTheInterfaceLanguageWhileTheStatusLineFallsBackToEnglish) {
  testing_support::script_dark_menu_bar(false);
  tray::MODEL_READY() = true;
  auto app = start_with_tray();
  ASSERT_TRUE(app);
  // Switching the interface language after creation: set_state rebuilds the tooltip in Spanish,
  // while the status line, which has no Spanish keys, stays English.
  apply_ui_lang("es");
  tray::set_state(app->handle(), State::Idle);
  EXPECT_EQ(app->tray("main")->tooltip, "Vellora AI — Listo");
  EXPECT_EQ(status_entry(*app), "Ready\tv0.3.0");
  // Turkish has keys for both, so the loading tooltip comes out in Turkish.
  apply_ui_lang("tr");
  tray::set_state(app->handle(), State::Loading);
  EXPECT_EQ(app->tray("main")->tooltip, "Vellora AI — Model hazırlanıyor…");
}

TEST_F(TrayTest, TicksTouchTheStatusItemOnlyWhenTheLineChanged) {
  testing_support::script_dark_menu_bar(false);
  auto app = start_with_tray();
  ASSERT_TRUE(app);
  auto handle = app->handle();
  // No model is ready and nothing is downloading, so this is the initial line.
  EXPECT_EQ(status_entry(*app), "No speech model installed\tv0.3.0");

  // The item already shows the line: ticks touch nothing.
  tray::tick_status(handle);
  tray::tick_status(handle);
  // item_text_changes records in-place updates of the status item's text. Empty means each tick
  // compared the line with last_status and skipped the update.
  EXPECT_THAT(app->tray("main")->item_text_changes, testing::IsEmpty());

  // A rebuild between two ticks shows the current text at once; the ticks
  // after it, with the same text, change nothing.
  tray::MODEL_READY() = true;
  // refresh_menu builds a new menu whose status item already carries the new text and records it,
  // so the ticks after it find nothing to change.
  tray::refresh_menu(handle);
  EXPECT_EQ(status_entry(*app), "Ready\tv0.3.0");
  tray::tick_status(handle);
  tray::tick_status(handle);
  EXPECT_THAT(app->tray("main")->item_text_changes, testing::IsEmpty());
  EXPECT_EQ(status_entry(*app), "Ready\tv0.3.0");

  // A tick from another thread changes the live item in place.
  *models::CURRENT().lock() = "small";
  // Starting a download at 7% changes the line. The tick from a worker thread rewrites the stored
  // item in place, and last_status follows it.
  models::LAST_PCT() = 7;
  std::thread([&] { tray::tick_status(handle); }).join();
  EXPECT_EQ(status_entry(*app), "Downloading small — 7%\tv0.3.0");
  // last_status holds the whole line, version suffix included.
  EXPECT_EQ(*tray::last_status().lock(), "Downloading small — 7%\tv0.3.0");
}

// Two rebuilds at once: one is held between its reading of the state and
// putting its menu on the tray (inside the device probe of its models
// submenu), while another thread changes the state and rebuilds. The menu
// shown at the end is built from the final state, and the tick's next
// update reaches that menu.
TEST_F(TrayTest, AMenuBuiltFromAnOlderStateIsNeverShownLast) {
  using Change = std::function<void(const platform::AppHandle&)>;
  // Builds a change that emits a status event; the followed listener then updates the flags and
  // rebuilds the menu on the emitting thread.
  auto status_becomes = [](const char* payload) -> Change {
    return [payload](const platform::AppHandle& app) { (void)app.emit("dictation://status", payload); };
  };
  struct Row {
    const char* what;
    const char* before;  // the status the held rebuild reads
    Change change;       // on another thread, while the rebuild is held
    const char* language;
    const char* status_key;  // what the status line says afterwards
    bool recording;          // start disabled and stop enabled
  };
  // The language row changes no dictation state. It switches to Turkish and rebuilds, so the menu
  // shown last must carry Turkish labels.
  const Row rows[] = {
      {"loading, then recording", "loading", status_becomes("recording"), "en", "status_recording", true},
      {"recording, then idle", "recording", status_becomes("idle"), "en", "status_ready", false},
      {"idle, then recording", "idle", status_becomes("recording"), "en", "status_recording", true},
      {"the interface language switched", "idle",
       [](const platform::AppHandle& app) {
         apply_ui_lang("tr");
         tray::refresh_menu(app);
       },
       "tr", "status_ready", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts over with a fresh app and fresh globals, so an earlier row's held rebuild or
    // tool script cannot affect it.
    testing_support::reset_process_state();
    testing_support::script_dark_menu_bar(false);
    tray::MODEL_READY() = true;
    auto app = start_with_tray();
    ASSERT_TRUE(app);
    auto handle = app->handle();
    tray::follow_events(handle);
    // Puts the tray into the row's starting state before the held rebuild begins, so the held
    // rebuild reads that state.
    std::thread([&] { (void)handle.emit("dictation://status", row.before); }).join();

    // The next device probe waits until the change has been made.
    std::promise<void> probing;
    // The probe blocks on the shared future of `changed`, which is fulfilled only after the change
    // has run.
    std::promise<void> changed;
    std::shared_future<void> change_made = changed.get_future().share();
    // Only the first sysctl call is held. exchange(false) lets every later probe pass straight
    // through, including the one made by the change's own rebuild. Without it, that rebuild would
    // wait on a promise fulfilled only after it returns, and the test would deadlock.
    auto held_one = std::make_shared<std::atomic<bool>>(true);
    // The probe runs while the models submenu is being built, after the state has been read and
    // before the menu is installed. It then fails as a missing tool would.
    platform::headless::script_tool(
        "sysctl", platform::headless::ToolScript([&, held_one](const std::vector<std::string>&) -> Result<process::Output> {
          if (held_one->exchange(false)) {
            probing.set_value();
            change_made.wait();
          }
          return fail("No such file or directory (os error 2)");
        }));
    // Starts the rebuild that will be held; the main thread waits until it has reached the probe.
    std::thread held([&] { tray::refresh_menu(handle); });
    probing.get_future().wait();
    // The change, its own rebuild included, runs to completion on another thread while the first
    // rebuild is still held.
    std::thread([&] { row.change(handle); }).join();
    changed.set_value();
    // Releases the held rebuild. The checks below require that its menu, built from the older
    // state, does not replace the newer one.
    held.join();

    const platform::Menu shown = *app->tray("main")->menu;
    EXPECT_THAT(platform::entry_text(shown.items.front()),
                testing::StartsWith(i18n::menu(row.language, row.status_key)));
    // Start is disabled and stop is enabled exactly when recording.
    EXPECT_EQ(platform::entry_enabled(*platform::find_item(shown, "start")), !row.recording);
    EXPECT_EQ(platform::entry_enabled(*platform::find_item(shown, "stop")), row.recording);
    // Checking the start label in the row's language catches a menu built before the language
    // switch.
    EXPECT_EQ(platform::entry_text(*platform::find_item(shown, "start")), i18n::menu(row.language, "dictate_start"));

    // The tick's next update reaches the menu shown.
    *models::CURRENT().lock() = "small";
    models::LAST_PCT() = 7;
    // A tick after the race must update the status item of the menu actually shown, not one kept
    // from the build that was held.
    tray::tick_status(handle);
    EXPECT_EQ(status_entry(*app), i18n::menu(row.language, "downloading") + " small — 7%\tv0.3.0");
    // Clears the download and the tool scripts so the next row starts from the same conditions.
    models::CURRENT().lock()->reset();
    platform::headless::clear_tool_scripts();
  }
}

TEST_F(TrayTest, WithoutATrayIconNothingIsTouched) {
  // A RecordingApp has no tray icon, so each call below has nothing to update.
  platform::headless::RecordingApp bare;
  tray::set_state(bare.handle(), State::Recording);
  tray::refresh_menu(bare.handle());
  tray::tick_status(bare.handle());
  EXPECT_EQ(*tray::last_status().lock(), "No speech model installed\tv0.3.0");
  // No menu was built, so no status item was stored.
  EXPECT_EQ(*tray::status_item().lock(), nullptr) << "no menu was built";
}

TEST_F(TrayTest, DarknessComesFromTheSystemSettingElseFromTheWindowTheme) {
  using platform::headless::script_tool;
  auto app = start_with_tray();
  ASSERT_TRUE(app);
  auto handle = app->handle();
  struct Case {
    const char* what;
    int code;
    std::string out;
    bool dark;
  };
  // The setting counts as dark when the tool exits 0 and its output contains "dark" in any letter
  // case, even inside a longer word. An invalid byte splitting the word prevents the match, and a
  // nonzero exit means light whatever the tool printed.
  for (const Case& c : std::vector<Case>{{"Dark", 0, "Dark\n", true},
                                         {"lower case", 0, "dark", true},
                                         {"inside other text", 0, "Style: DARKER", true},
                                         {"other value", 0, "Light\n", false},
                                         {"invalid bytes kept apart", 0, "d\xff" "ark", false},
                                         {"key absent in light mode", 1, "", false},
                                         {"failure with dark output", 1, "Dark", false}}) {
    // Scripts the defaults tool to exit with the case's code after printing its output.
    script_tool("defaults", testing_support::exited(c.code, c.out));
    EXPECT_EQ(tray::system_is_dark(handle), c.dark) << c.what;
  }
  auto calls = platform::headless::tool_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().tool, "defaults");
  // The probe reads the global AppleInterfaceStyle key.
  EXPECT_THAT(calls.back().args, testing::ElementsAre("read", "-g", "AppleInterfaceStyle"));

  // The tool cannot be started: the window's theme decides.
  platform::headless::clear_tool_scripts();
  // With no script left, the tool cannot be started, so the answer follows the system theme
  // reported through the window.
  app->set_system_theme(platform::Theme::Light);
  EXPECT_FALSE(tray::system_is_dark(handle));
  app->set_system_theme(platform::Theme::Dark);
  EXPECT_TRUE(tray::system_is_dark(handle));
  // No window at all: dark.
  platform::headless::RecordingApp bare;
  // With no window to ask, the answer defaults to dark.
  EXPECT_TRUE(tray::system_is_dark(bare.handle()));
}

TEST_F(TrayTest, DefaultLanguageIsTheVariableElseAuto) {
  struct Case {
    std::optional<std::string> value;
    std::string lang;
  };
  // VELLORA_LANG is returned as it stands when set, even when it is empty. An unset variable or a
  // value that is not valid UTF-8 gives "auto".
  for (const Case& c : std::vector<Case>{{std::nullopt, "auto"}, {"de", "de"}, {"", ""}, {"\xff\xfe", "auto"}}) {
    // ScopedEnv restores the variable at the end of each iteration, so the cases stay independent.
    ScopedEnv env("VELLORA_LANG", c.value);
    EXPECT_EQ(tray::default_lang(), c.lang) << c.value.value_or("<unset>");
  }
}

TEST_F(TrayTest, MissingModelMessageNamesTheModelsFolder) {
  // Before models::init the folder is the relative "models"; init keeps
  // the first folder it found, so both halves live in this one test.
  ASSERT_FALSE(models::app_dir());
  EXPECT_EQ(tray::missing_model_error(),
            "Whisper modeli bulunamadı. Models klasörü: models — Modeller sekmesinden indirebilirsiniz.");
  auto app = start_with_tray();
  ASSERT_TRUE(app);
  // init resolves the application data folder under the temporary home, so the message then
  // carries the absolute path.
  models::init(app->handle());
  ASSERT_TRUE(models::app_dir());
  // The expected path is built under the temporary home, in the Library/Application Support tree.
  const auto folder = home_.path() / "Library/Application Support/com.vellorahq.vellora/models";
  EXPECT_EQ(tray::missing_model_error(), "Whisper modeli bulunamadı. Models klasörü: " + folder.string() +
                                             " — Modeller sekmesinden indirebilirsiniz.");
}

}  // namespace
}  // namespace vellora
