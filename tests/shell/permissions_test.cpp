/*
 * Tests the permission rows and the settings opener. The headless tests set the accessibility flag
 * and script tools to check the rows' JSON and which settings address each id opens. The X11 test
 * uses the default backend with and without an Xvfb display. The Linux opener tests put logging
 * programs first on PATH and read back one line per start, to see which sound settings program
 * each desktop gets and that no settings address reaches the browser. A PulseAudio server is set
 * up once for the whole program, so the microphone row reads as granted.
 */
#include "shell/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/accessibility.h"
#include "platform/backend.h"
#include "platform/headless/keyboard.h"
#include "platform/headless/system_tools.h"
#include "platform/system_tools.h"
#include "support/files.h"
#include "support/headless_tools.h"
#include "support/pulse_server.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "support/xvfb_server.h"

namespace vellora::permissions {
namespace {

using testing_support::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::UnorderedElementsAreArray;
namespace fs = std::filesystem;

// A microphone for the whole program, in place before PortAudio first looks.
class WithMicrophone : public ::testing::Environment {
 public:
  void SetUp() override {
    pulse_ = std::make_unique<testing_support::PulseServer>();
    // Points this process at the server before any test runs.
    pulse_->apply_env();
  }
  void TearDown() override { pulse_.reset(); }

 private:
  std::unique_ptr<testing_support::PulseServer> pulse_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WithMicrophone);

class HeadlessPermissionsTest : public ::testing::Test {
 protected:
  // Tests set the flag to false, so it is restored after each one.
  void TearDown() override { platform::headless::set_accessibility_trusted(true); }

  testing_support::ScopedHeadlessBackend headless_;
};

TEST_F(HeadlessPermissionsTest, RowsCarryTheirTextsInOrderAndFollowTheSystemOnEveryCall) {
  platform::headless::set_accessibility_trusted(false);
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  // ordered_json keeps each row's keys in the order to_json writes them; microphone is granted
  // because of the Pulse server.
  for (const auto& row : statuses()) rows.push_back(to_json(row));
  EXPECT_EQ(rows.dump(),
            R"([{"id":"microphone","title":"Mikrofon",)"
            R"("reason":"Konuşmanızı dinleyip metne çevirmek için gerekli.","granted":true},)"
            R"({"id":"accessibility","title":"Erişilebilirlik",)"
            R"("reason":"Yazdığınız metni imlecin olduğu uygulamaya aktarmak için gerekli.","granted":false}])");

  platform::headless::set_accessibility_trusted(true);
  // Rows are read afresh on each call, so changing the flag turns the second row to granted.
  EXPECT_THAT(statuses(), ElementsAre(Field(&PermissionStatus::granted, true),
                                      Field(&PermissionStatus::granted, true)));
}

TEST_F(HeadlessPermissionsTest, OnlyExactlyMicrophoneOpensTheMicrophonePane) {
  const std::string microphone = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
  const std::string accessibility = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  // Only the exact id "microphone" opens the microphone pane; other case, trailing space, empty
  // and unknown ids all open accessibility.
  const std::pair<std::string, std::string> cases[] = {
      {"microphone", microphone}, {"Microphone", accessibility}, {"microphone ", accessibility},
      {"", accessibility},        {"accessibility", accessibility}, {"camera", accessibility},
  };
  for (const auto& [id, url] : cases) {
    // Cleared each round so tool_calls holds exactly this case's single call.
    platform::headless::clear_tool_scripts();
    ASSERT_TRUE(open_settings(id)) << id;
    const auto calls = platform::headless::tool_calls();
    ASSERT_EQ(calls.size(), 1u) << id;
    EXPECT_EQ(calls[0].tool, "open") << id;
    EXPECT_THAT(calls[0].args, ElementsAre(url)) << id;
  }
}

TEST_F(HeadlessPermissionsTest, AnOpenerThatCannotStartIsTheError) {
  platform::headless::script_tool("open", fail("No such file or directory (os error 2)"));
  auto opened = open_settings("microphone");
  ASSERT_FALSE(opened);
  // When the opener cannot start, its error message is returned unchanged.
  EXPECT_EQ(opened.error().message(), "No such file or directory (os error 2)");
}

TEST(X11PermissionsTest, AccessibilityIsGrantedWhereKeysCanBeSent) {
  platform::use_backend(platform::default_backend());
  {
    ScopedEnv display("DISPLAY", std::nullopt);
    // With DISPLAY unset no keys can be sent, so accessibility is not granted.
    EXPECT_FALSE(statuses()[1].granted);
  }
  auto xvfb = testing_support::XvfbServer::start();
  ASSERT_TRUE(xvfb) << xvfb.error().long_form();
  ScopedEnv display("DISPLAY", (*xvfb)->display());
  EXPECT_TRUE(statuses()[1].granted);
  EXPECT_TRUE(statuses()[0].granted);
}

// ------------------------------------------ the desktop's opener on Linux

// Programs that only write their name and arguments to one log, one line
// per start, standing in for settings programs and a web browser.
class LinuxOpenerTest : public ::testing::Test {
 protected:
  // The real backend, so open_settings starts programs found on PATH.
  void SetUp() override { platform::use_backend(platform::default_backend()); }

  // A folder of fake programs with these names.
  fs::path programs(const std::vector<std::string>& names) {
    // A new folder per call, so each case's PATH holds only its own programs.
    const fs::path dir = scratch_.path() / ("bin" + std::to_string(++folders_));
    fs::create_directories(dir);
    for (const auto& name : names) {
      const fs::path program = dir / name;
      // Each start appends its base name and arguments as one line, e.g. "pavucontrol --tab=4";
      // with no arguments the line keeps a trailing space, as in "mate-volume-control ".
      std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"${0##*/} $*\" >> '" << log().string() << "'\n";
      // owner_all lets the script be executed.
      fs::permissions(program, fs::perms::owner_all);
    }
    return dir;
  }

  fs::path log() const { return scratch_.path() / "started.log"; }

  std::vector<std::string> started() const {
    std::vector<std::string> lines;
    std::istringstream in(testing_support::read_file(log()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testing_support::TempHome home_;
  testing_support::TempDir scratch_;
  int folders_ = 0;
};

TEST_F(LinuxOpenerTest, TheMicrophonePaneOpensTheDesktopsSoundSettings) {
  struct Case {
    std::optional<std::string> desktop;  // XDG_CURRENT_DESKTOP
    std::vector<std::string> installed;
    std::optional<std::string> started;  // the line the program logs
  };
  const std::vector<std::string> everything = {"gnome-control-center", "systemsettings", "cinnamon-settings",
                                               "mate-volume-control", "pavucontrol"};
  // Components of the desktop value are matched, so "ubuntu:GNOME" picks GNOME. An unknown or
  // unset desktop, or a desktop whose own program is absent, gets pavucontrol. With nothing
  // installed the call still succeeds and starts nothing.
  const Case cases[] = {
      {"GNOME", everything, "gnome-control-center sound"},
      {"ubuntu:GNOME", everything, "gnome-control-center sound"},
      {"KDE", everything, "systemsettings kcm_pulseaudio"},
      {"X-Cinnamon", everything, "cinnamon-settings sound"},
      {"MATE", everything, "mate-volume-control "},
      {"XFCE", everything, "pavucontrol --tab=4"},
      {std::nullopt, everything, "pavucontrol --tab=4"},
      {"KDE", {"gnome-control-center", "pavucontrol"}, "pavucontrol --tab=4"},
      {"GNOME", {}, std::nullopt},
  };
  std::vector<std::string> expected;
  // The log is shared by all cases, so expected lines accumulate and each wait is for the count to
  // grow by one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop.value_or("(no desktop)") + " with " + std::to_string(c.installed.size()) + " programs");
    ScopedEnv path("PATH", programs(c.installed).string());
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
    ASSERT_TRUE(open_settings("microphone"));
    // No line expected: the final comparison shows nothing was started.
    if (!c.started) continue;
    expected.push_back(*c.started);
    EXPECT_TRUE(testing_support::wait_until([&] { return started().size() == expected.size(); }));
  }
  EXPECT_EQ(started(), expected);
}

TEST_F(LinuxOpenerTest, NoSettingsAddressReachesTheBrowser) {
  // xdg-open in its generic mode hands what it has no handler for to
  // $BROWSER: the fault this guards against.
  const fs::path fakes = programs({"pavucontrol", "browser"});
  // System folders stay on PATH so xdg-open is found; with desktop, session and display unset and
  // the bus pointing nowhere, it works in its generic mode.
  ScopedEnv path("PATH", fakes.string() + ":/usr/bin:/bin");
  ScopedEnv browser("BROWSER", (fakes / "browser").string());
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  ScopedEnv session("DESKTOP_SESSION", std::nullopt);
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");

  // None of these settings addresses should start anything except the one pavucontrol line from
  // the microphone call.
  ASSERT_TRUE(open_settings("accessibility"));
  ASSERT_TRUE(open_settings("camera"));
  ASSERT_TRUE(platform::start_tool("open", {"x-apple.systempreferences:com.apple.preference.security"}));
  ASSERT_TRUE(platform::start_tool("open", {"x-apple.systempreferences:com.apple.preference.sound"}));
  ASSERT_TRUE(open_settings("microphone"));
  // Everything else still goes to xdg-open: a web address, opened last,
  // reaches the browser, so an address handed on above would be there too.
  const std::string control = "browser https://vellora.invalid/help";
  ASSERT_TRUE(platform::start_tool("open", {"https://vellora.invalid/help"}));
  ASSERT_TRUE(testing_support::wait_until([&] { return std::ranges::count(started(), control) == 1; }))
      << "started: " << ::testing::PrintToString(started());
  // Exactly these two lines: a settings address handed to the browser would show as one more
  // browser line.
  EXPECT_THAT(started(), UnorderedElementsAreArray({std::string("pavucontrol --tab=4"), control}));
}

}  // namespace
}  // namespace vellora::permissions
