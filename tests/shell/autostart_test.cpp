#include "shell/autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/captures_stderr.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace vellora::autostart {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::read_file;
using testing_support::TempHome;

class AutostartTest : public ::testing::Test, protected testing_support::CapturesStderr {};

TEST_F(AutostartTest, AgentPathFollowsHome) {
  {
    TempHome home;
    EXPECT_EQ(agent_path(), home.path() / "Library/LaunchAgents/ai.vellora.app.plist");
  }
  testing_support::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(agent_path(), fs::path("./Library/LaunchAgents/ai.vellora.app.plist"));
}

TEST_F(AutostartTest, PropertyListLines) {
  const std::string plist = property_list("/opt/Vellora/vellora");
  std::vector<std::string> lines;
  std::istringstream in(plist);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(plist.back(), '\n');
  EXPECT_EQ(lines[0], R"(<?xml version="1.0" encoding="UTF-8"?>)");
  EXPECT_EQ(lines[1], R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
  EXPECT_EQ(lines[5], "    <string>ai.vellora.app</string>");
  EXPECT_EQ(lines[8], "        <string>/opt/Vellora/vellora</string>");
  EXPECT_EQ(lines[11], "    <true/>");
  EXPECT_EQ(lines[15], "    <string>Aqua</string>");
  EXPECT_EQ(lines[17], "</plist>");
  // A path with XML's special characters still gives a readable document.
  EXPECT_THAT(property_list("/tmp/a&b<c>/v"), HasSubstr("<string>/tmp/a&amp;b&lt;c&gt;/v</string>"));
}

TEST_F(AutostartTest, EnableCreatesTheFolderAndNamesThisExecutable) {
  TempHome home;
  ASSERT_FALSE(fs::exists(home.path() / "Library"));
  capture_stderr();
  ASSERT_TRUE(set_enabled(true));
  EXPECT_EQ(captured_stderr(), "[autostart] etkin: " + agent_path().string() + "\n");
  EXPECT_TRUE(is_enabled());
  EXPECT_THAT(read_file(agent_path()), HasSubstr("        <string>" + fs::read_symlink("/proc/self/exe").string() + "</string>\n"));

  capture_stderr();
  ASSERT_TRUE(set_enabled(false));
  EXPECT_EQ(captured_stderr(), "[autostart] kapatıldı\n");
  EXPECT_FALSE(is_enabled());

  capture_stderr();
  ASSERT_TRUE(set_enabled(false));  // nothing to remove: silent success
  EXPECT_EQ(captured_stderr(), "");
}

TEST_F(AutostartTest, SyncTouchesTheFileOnlyWhenItDiffers) {
  TempHome home;
  fs::create_directories(agent_path().parent_path());
  { std::ofstream(agent_path()) << "someone else's agent"; }
  sync(true);
  EXPECT_EQ(read_file(agent_path()), "someone else's agent");  // left untouched
  ASSERT_TRUE(set_enabled(true));                         // an explicit change rewrites it
  EXPECT_THAT(read_file(agent_path()), HasSubstr("ai.vellora.app"));
  sync(false);
  EXPECT_FALSE(is_enabled());
  capture_stderr();
  sync(false);
  EXPECT_EQ(captured_stderr(), "");
}

TEST_F(AutostartTest, AFolderAtTheAgentPathCountsAsAbsent) {
  TempHome home;
  fs::create_directories(agent_path());
  EXPECT_FALSE(is_enabled());
  ASSERT_TRUE(set_enabled(false));
  EXPECT_TRUE(fs::is_directory(agent_path()));
}

TEST_F(AutostartTest, UnwritableFolderGivesTheSystemError) {
  TempHome home;
  // A file where the Library folder should be: the folder cannot be made.
  { std::ofstream(home.path() / "Library") << "not a folder"; }
  auto r = set_enabled(true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::MatchesRegex(".*\\(os error [0-9]+\\)"));
  EXPECT_TRUE(r.error().causes().empty());
  capture_stderr();
  sync(true);
  EXPECT_EQ(captured_stderr(), "[autostart] etkinleştirilemedi: " + r.error().message() + "\n");
}

}  // namespace
}  // namespace vellora::autostart
