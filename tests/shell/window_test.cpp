// Window "main" on the headless desktop: the on-screen rule and geometry
// restore, the 400 ms save throttle, close to hide, the tray glyph following
// the menu bar's darkness, and the orderly quit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "shell/icons.h"
#include "shell/quit.h"
#include "support/dictation_internals.h"
#include "support/headless_tools.h"

namespace vellora::testing_support {
namespace {

using Internals = dictation::ServiceInternals;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalSize;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

class WindowTest : public AppFixture {};

// The cases pin the rule on each monitor: x from 100 left of its left edge up to but not including
// 60 short of its right edge, and y from 40 above its top up to 60 short of its bottom. On the
// 1920×1080 monitor at the origin that gives x in -100..1859 and y in -40..1019.
TEST(OnScreenRuleTest, MarginsOfEveryMonitorDecide) {
  // The second monitor's scale of 2.0 does not move its margins: x 3139 passes and 3140 fails,
  // against 1920 + 1280 - 60 = 3200 - 60.
  const std::vector<Monitor> one = {Monitor{"A", {0, 0}, {1920, 1080}, 1.0}};
  const std::vector<Monitor> two = {Monitor{"A", {0, 0}, {1920, 1080}, 1.0},
                                    Monitor{"B", {1920, -200}, {1280, 1024}, 2.0}};
  struct Case {
    std::int32_t x, y;
    const std::vector<Monitor>* monitors;
    bool on;
  };
  for (const Case& c : std::vector<Case>{
           {-100, 0, &one, true},   {1859, 0, &one, true},  {-101, 0, &one, false}, {1860, 0, &one, false},
           {0, -40, &one, true},    {0, 1019, &one, true},  {0, -41, &one, false},  {0, 1020, &one, false},
           {2000, -240, &two, true}, {2000, -241, &two, false}, {3139, 500, &two, true}, {3140, 500, &two, false},
           // Beyond the first monitor's bottom but within the second's.
           {2500, 1100, &two, false}, {2500, 763, &two, true},
       }) {
    // The position is streamed on failure, so a failing case names its coordinates.
    EXPECT_EQ(position_on_screen(c.x, c.y, *c.monitors), c.on) << c.x << "," << c.y;
  }
  // An empty but readable list accepts no position, while a failed read accepts every position.
  EXPECT_FALSE(position_on_screen(0, 0, std::vector<Monitor>{})) << "an empty list is off screen";
  EXPECT_TRUE(position_on_screen(-5000, -5000, fail("no monitors"))) << "an unreadable list is on screen";
  // Monitors at the far end of the coordinate range do not wrap around.
  const std::vector<Monitor> far = {Monitor{"F", {INT32_MAX - 10, INT32_MIN + 10}, {4000, 4000}, 1.0}};
  // The monitor sits at the top of the x range and the bottom of the y range, so coordinates from
  // the opposite corner could only pass through signed overflow.
  EXPECT_FALSE(position_on_screen(INT32_MIN, INT32_MAX, far));
  // This passes only if edge minus margin and edge plus size are computed without wrapping, for
  // example INT32_MIN+10 minus 40 on y.
  EXPECT_TRUE(position_on_screen(INT32_MAX, INT32_MIN, far));
}

TEST_F(WindowTest, StoredGeometryIsRestoredOnlyWhenWholeAndOnScreen) {
  auto* app = start();
  ASSERT_TRUE(app);
  auto window = app->handle().get_window("main");
  // The position is restored only when x and y are both set, and the size only when w and h are
  // both set. A lone field changes nothing.
  struct Case {
    const char* what;
    std::optional<std::int32_t> x, y;
    std::optional<std::uint32_t> w, h;
    // An empty optional makes the fake monitor query fail rather than return a list.
    std::optional<std::vector<Monitor>> monitors;  // none: cannot be read
    PhysicalPosition position;
    PhysicalSize size;
  };
  const std::vector<Monitor> screen = {Monitor{"A", {0, 0}, {1920, 1080}, 1.0}};
  for (const Case& c : std::vector<Case>{
           {"all four, on screen", 30, 40, 500, 600, screen, {30, 40}, {500, 600}},
           {"width alone", std::nullopt, std::nullopt, 500, std::nullopt, screen, {1, 1}, {460, 640}},
           {"x alone", 30, std::nullopt, std::nullopt, std::nullopt, screen, {1, 1}, {460, 640}},
           {"off screen keeps the position", 1860, 0, 500, 600, screen, {1, 1}, {500, 600}},
           {"no monitors is off screen", 30, 40, std::nullopt, std::nullopt, std::vector<Monitor>{}, {1, 1}, {460, 640}},
           {"unreadable monitors count as on screen", -3000, 9000, std::nullopt, std::nullopt, std::nullopt,
            {-3000, 9000}, {460, 640}},
           {"kept within the minimum size", std::nullopt, std::nullopt, 100, 100, screen, {1, 1}, {420, 520}},
       }) {
    SCOPED_TRACE(c.what);
    // Each case starts from the same known geometry, so a field left untouched shows up as exactly
    // 1,1 or 460×640.
    ASSERT_TRUE(window->set_position({1, 1}));
    ASSERT_TRUE(window->set_size({460, 640}));
    // The monitor list must be set before the restore, because the on-screen check reads it during
    // the restore.
    app->set_monitors(c.monitors);
    Settings s;
    s.window_x = c.x;
    s.window_y = c.y;
    s.window_w = c.w;
    s.window_h = c.h;
    restore_geometry(*window, s);
    EXPECT_EQ(app->window("main")->position, c.position);
    EXPECT_EQ(app->window("main")->size, c.size);
  }
}

TEST_F(WindowTest, GeometrySavesAreThrottledTo400Milliseconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  struct Step {
    std::chrono::microseconds at;
    bool saves;
  };
  // Drops count from the last save, not from the last event.
  for (const Step& s : std::vector<Step>{{0us, true},
                                         {200ms, false},
                                         {399999us, false},
                                         {400ms, true},
                                         {700ms, false},
                                         {799ms, false},
                                         {800ms, true},
                                         {5s, true}}) {
    // Exactly 400 ms after a save succeeds, and one microsecond less does not, so the bound is
    // inclusive.
    EXPECT_EQ(claim_geometry_save(t0 + s.at), s.saves) << s.at.count() << " µs";
  }
  // The mark holds the time of the last granted claim, not of the last call.
  EXPECT_EQ(*LAST_SAVE().lock(), t0 + 5s);
  // A broken lock stops saving for the rest of the run, so this part runs
  // in a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LAST_SAVE().mark_broken();
        std::_Exit(claim_geometry_save(t0 + 60s) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(WindowTest, MovesAndResizesSaveAllFourFieldsAtMostOnceIn400Milliseconds) {
  auto* app = start();
  ASSERT_TRUE(app);
  app->move_window("main", {100, 120});
  Settings saved = settings::load();
  EXPECT_EQ(saved.window_x, 100);
  EXPECT_EQ(saved.window_y, 120);
  // A move writes width and height along with the position, using the window's current 460×640.
  EXPECT_EQ(saved.window_w, 460u) << "a move saves the size too";
  EXPECT_EQ(saved.window_h, 640u);

  // The end of a quick drag is lost: the settings keep the first save.
  app->move_window("main", {150, 170});
  app->resize_window("main", {600, 700});
  saved = settings::load();
  EXPECT_EQ(saved.window_x, 100);
  EXPECT_EQ(saved.window_w, 460u);

  // 420 ms later, as the throttle sees it: its mark moves back instead.
  {
    auto last = LAST_SAVE().lock();
    ASSERT_TRUE(last->has_value());
    **last -= 420ms;
  }
  app->resize_window("main", {610, 710});
  saved = settings::load();
  // The saved position is the one from the dropped move, because the save reads the window's
  // current geometry and not the event's.
  EXPECT_EQ(saved.window_x, 150) << "a resize saves the position too";
  EXPECT_EQ(saved.window_y, 170);
  EXPECT_EQ(saved.window_w, 610u);
  EXPECT_EQ(saved.window_h, 710u);
  // Only the four geometry fields are rewritten; the remaining settings are read back unchanged.
  EXPECT_TRUE(saved.inject_enabled) << "the other fields keep their values";
}

TEST_F(WindowTest, CloseHidesTheWindowAndLeavesTheTrayShowingWhatDictationDoes) {
  struct Case {
    const char* what;
    // This is the status emitted before the close, so the close has to decide whether to correct
    // it.
    const char* status;  // the last status the tray heard
    bool running;
    std::vector<std::string> emitted;
    bool recording, loading;
    const char* tooltip;
  };
  for (const Case& c : std::vector<Case>{
           {"idle", "idle", false, {"\"idle\""}, false, false, "Vellora AI — Ready"},
           {"a session records", "recording", true, {}, true, false, "Vellora AI — Recording"},
           {"models load", "loading", false, {}, false, true, "Vellora AI — Preparing model…"},
           // Stopped by the hot-key, still flushing: the glyph shows idle already.
           {"a stopped session ends", "recording", false, {"\"idle\""}, false, false, "Vellora AI — Ready"},
       }) {
    SCOPED_TRACE(c.what);
    auto* app = start();
    ASSERT_TRUE(app);
    // Under the quit test's setup this leaves the main window visible, which gives the close
    // something to hide.
    app->second_launch({}, "");
    ASSERT_TRUE(app->handle().emit("dictation://status", c.status));
    // The running flag is stored directly, so no real session is started or stopped by the test.
    Internals::running(service()).store(c.running);
    // Events are cleared so that the payloads checked below are only the ones the close emitted.
    app->clear_events();

    EXPECT_TRUE(app->request_close("main")) << "the close is prevented";
    auto window = app->window("main");
    ASSERT_TRUE(window) << "the window still exists";
    EXPECT_FALSE(window->visible);
    EXPECT_EQ(app->payloads("dictation://status"), c.emitted);
    EXPECT_EQ(state_flags::RECORDING(), c.recording);
    EXPECT_EQ(state_flags::LOADING(), c.loading);
    EXPECT_EQ(app->tray("main")->tooltip, c.tooltip);
    EXPECT_EQ(service().is_running(), c.running) << "a session is neither stopped nor started";
    service().request_stop();
    // TearDown is called inside the loop, so each case starts a fresh application and sees no
    // flags left by the previous one.
    TearDown();  // a new application for the next case
  }
}

TEST_F(WindowTest, AThemeChangeRedrawsTheGlyphOnlyWhenTheMenuBarDarknessChanged) {
  // The scripted darkness is what the menu-bar probe reports, and it is independent of the theme
  // passed to set_system_theme.
  testing_support::script_dark_menu_bar(false);
  auto* app = start();
  ASSERT_TRUE(app);
  ASSERT_FALSE(tray::DARK_MENU_BAR());
  // icon_sets counts icon assignments, so comparing against this baseline shows exactly how many
  // redraws a theme event caused.
  const int icons_before = app->tray("main")->icon_sets;

  // Idle service: the idle glyph for the dark bar.
  testing_support::script_dark_menu_bar(true);
  app->set_system_theme(platform::Theme::Dark);
  EXPECT_TRUE(tray::DARK_MENU_BAR());
  auto t = app->tray("main");
  EXPECT_EQ(t->icon_sets, icons_before + 1);
  EXPECT_EQ(t->icon, icons::image_for(tray::State::Idle, true));
  // Only the idle glyph is a template image; the recording and loading glyphs below are not.
  EXPECT_TRUE(t->icon_is_template);

  // A theme event without a change of the menu bar redraws nothing.
  app->set_system_theme(platform::Theme::Light);
  EXPECT_EQ(app->tray("main")->icon_sets, icons_before + 1);

  // While a session runs: the recording glyph for the light bar.
  Internals::running(service()).store(true);
  testing_support::script_dark_menu_bar(false);
  // The glyph follows the probe, not the theme: a Dark theme event with a light bar picks the
  // light-bar image.
  app->set_system_theme(platform::Theme::Dark);
  t = app->tray("main");
  EXPECT_FALSE(tray::DARK_MENU_BAR());
  EXPECT_EQ(t->icon_sets, icons_before + 2);
  EXPECT_EQ(t->icon, icons::image_for(tray::State::Recording, false));
  EXPECT_FALSE(t->icon_is_template);
  service().request_stop();

  // While models load: the loading glyph, not idle.
  ASSERT_TRUE(app->handle().emit("dictation://status", "loading"));
  testing_support::script_dark_menu_bar(true);
  app->set_system_theme(platform::Theme::Light);
  t = app->tray("main");
  EXPECT_TRUE(tray::DARK_MENU_BAR());
  EXPECT_EQ(t->icon, icons::image_for(tray::State::Loading, true));
  EXPECT_FALSE(t->icon_is_template);
}

TEST_F(WindowTest, GracefulQuitClearsTheRunningFlagWaitsHidesAndExitsWithZero) {
  auto* app = start();
  ASSERT_TRUE(app);
  app->second_launch({}, "");
  ASSERT_TRUE(app->window("main")->visible);
  Internals::running(service()).store(true);
  // Standard error is captured from here on, so the check at the end sees only what the quit
  // printed.
  StderrFile err;
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(app->click_menu("main", "quit"));
  ASSERT_TRUE(app->wait_for_exit(5s));
  // The quit takes at least 250 ms between the click and the exit.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 250ms);
  EXPECT_EQ(app->exit_code(), 0);
  EXPECT_FALSE(service().is_running());
  const auto window = app->window("main");
  ASSERT_TRUE(window) << "the window as the run left it";
  EXPECT_FALSE(window->visible);
  // The only stderr output of the whole quit is this one exact line.
  EXPECT_EQ(err.text(), "[quit] temiz kapanış başlıyor\n");
}

}  // namespace
}  // namespace vellora::testing_support
