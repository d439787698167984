/*
 * Tests the login item: agent_path follows HOME and falls back to the current folder without it,
 * property_list writes an 18-line LaunchAgent with only & and < escaped, and set_enabled,
 * is_enabled and sync create, detect and remove that file and print what they did.
 * AutostartEntryTest adds the freedesktop entry under XDG_CONFIG_HOME and runs one table of
 * starting files, read-only folders and actions, checking both files, the printed line and any
 * returned refusal, and runs desktop-file-validate on each entry it expects written.
 */
#include "shell/autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/process.h"
#include "platform/autostart_entry.h"
#include "support/captures_stderr.h"
#include "support/files.h"
#include "support/read_only_folder.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace vellora::autostart {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::read_file;
using testing_support::TempHome;

// CapturesStderr gives capture_stderr and captured_stderr; each check calls capture_stderr just
// before the action whose output it compares.
class AutostartTest : public ::testing::Test, protected testing_support::CapturesStderr {};

TEST_F(AutostartTest, AgentPathFollowsHome) {
  {
    TempHome home;
    EXPECT_EQ(agent_path(), home.path() / "Library/LaunchAgents/ai.vellora.app.plist");
  }
  // With HOME unset, the agent path is built from "." instead.
  testing_support::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(agent_path(), fs::path("./Library/LaunchAgents/ai.vellora.app.plist"));
}

TEST_F(AutostartTest, PropertyListLines) {
  const std::string plist = property_list("/opt/Vellora/vellora");
  std::vector<std::string> lines;
  std::istringstream in(plist);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The text ends in a newline, so getline yields exactly 18 lines and no empty last one.
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(plist.back(), '\n');
  EXPECT_EQ(lines[0], R"(<?xml version="1.0" encoding="UTF-8"?>)");
  EXPECT_EQ(lines[1], R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
  EXPECT_EQ(lines[5], "    <string>ai.vellora.app</string>");
  EXPECT_EQ(lines[8], "        <string>/opt/Vellora/vellora</string>");
  EXPECT_EQ(lines[11], "    <true/>");
  EXPECT_EQ(lines[15], "    <string>Aqua</string>");
  EXPECT_EQ(lines[17], "</plist>");
  // "&" and "<" would end the text early and are escaped; every other
  // character, ">" and quotes included, is written as it is.
  EXPECT_THAT(property_list("/tmp/a&b<c>/v"), HasSubstr("<string>/tmp/a&amp;b&lt;c>/v</string>"));
  EXPECT_THAT(property_list("/opt/a>b \"c\" 'd'/v"), HasSubstr("<string>/opt/a>b \"c\" 'd'/v</string>"));
}

TEST_F(AutostartTest, EnableCreatesTheFolderAndNamesThisExecutable) {
  TempHome home;
  ASSERT_FALSE(fs::exists(home.path() / "Library"));
  capture_stderr();
  ASSERT_TRUE(set_enabled(true));
  EXPECT_EQ(captured_stderr(), "[autostart] etkin: " + agent_path().string() + "\n");
  EXPECT_TRUE(is_enabled());
  // The program line holds the resolved target of /proc/self/exe, the running executable's real
  // path.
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
  // sync(true) leaves an existing agent file alone even when its text is not this program's.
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
  // A folder at the agent path is not taken as an agent file, and set_enabled(false) succeeds
  // without removing it.
  fs::create_directories(agent_path());
  EXPECT_FALSE(is_enabled());
  ASSERT_TRUE(set_enabled(false));
  EXPECT_TRUE(fs::is_directory(agent_path()));
}

TEST_F(AutostartTest, UnwritableFolderGivesTheSystemError) {
  TempHome home;
  // A file where the Library folder should be: the folder cannot be made.
  { std::ofstream(home.path() / "Library") << "not a folder"; }
  // Creating the LaunchAgents folder fails, and set_enabled returns the system's text ending in
  // (os error N) with no causes behind it.
  auto r = set_enabled(true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::MatchesRegex(".*\\(os error [0-9]+\\)"));
  EXPECT_TRUE(r.error().causes().empty());
  capture_stderr();
  // sync returns nothing and instead prints the same message that set_enabled returned.
  sync(true);
  EXPECT_EQ(captured_stderr(), "[autostart] etkinleştirilemedi: " + r.error().message() + "\n");
}

// ------------------------------------------------ the desktop's autostart entry

// What is at the agent path or the entry path: nothing, what this program
// writes, or a file someone else left there.
enum class Held { None, Ours, Foreign };
// On and Off call set_enabled and keep its result; SyncOn and SyncOff call sync, which returns
// nothing.
enum class Action { On, Off, SyncOn, SyncOff };
// Which folder no one may write into: the configuration folder (so that
// its autostart folder cannot be made) or the autostart folder itself.
enum class ReadOnly { No, ConfigFolder, AutostartFolder };

// Neither the exact property list nor an Exec line naming this executable, so it always reads as
// Foreign.
constexpr std::string_view kForeign = "someone else's file\n";

std::string printed_form(Held held) {
  switch (held) {
    case Held::None: return "nothing";
    case Held::Ours: return "ours";
    case Held::Foreign: return "foreign";
  }
  return "?";
}

// The login item on Linux: the LaunchAgent file and, beside it, the
// freedesktop autostart entry under $XDG_CONFIG_HOME that the desktop reads.
class AutostartEntryTest : public AutostartTest {
 protected:
  fs::path config() const { return home_.path() / "config"; }
  fs::path entry_path() const { return config() / "autostart/ai.vellora.app.desktop"; }
  static fs::path exe() { return fs::read_symlink("/proc/self/exe"); }

  // Ours means the exact property_list text or an entry from the platform writer; Foreign means
  // kForeign. The config folder is always made so a read-only case has it to lock.
  void put(Held plist, Held entry) {
    fs::create_directories(config());
    if (plist != Held::None) {
      fs::create_directories(agent_path().parent_path());
      std::ofstream(agent_path()) << (plist == Held::Ours ? property_list(exe().string()) : std::string(kForeign));
    }
    if (entry == Held::Ours) {
      // A failed ASSERT here returns only from put, and the case carries on.
      ASSERT_TRUE(platform::write_autostart_entry({"ai.vellora.app", "Vellora", exe()}));
    } else if (entry == Held::Foreign) {
      fs::create_directories(entry_path().parent_path());
      std::ofstream(entry_path()) << kForeign;
    }
  }

  Held plist_held() const {
    if (!fs::exists(agent_path())) return Held::None;
    // Only an exact match with property_list for this executable counts as Ours; any other text is
    // Foreign.
    return read_file(agent_path()) == property_list(exe().string()) ? Held::Ours : Held::Foreign;
  }

  Held entry_held() const {
    if (!fs::exists(entry_path())) return Held::None;
    const std::string text = read_file(entry_path());
    // The newline on each side makes the Exec line match whole, so a longer path that merely
    // begins with this one is Foreign.
    return text.find("\nExec=" + exe().string() + "\n") != std::string::npos ? Held::Ours : Held::Foreign;
  }

  TempHome home_;
  // Declared after home_, so home_ already exists when config() builds the value of
  // XDG_CONFIG_HOME.
  testing_support::ScopedEnv config_env_{"XDG_CONFIG_HOME", config().string()};
};

// The system's description of a write refused in a read-only folder.
std::string refusal_in(const fs::path& folder) {
  // If the probe folder can be made, the lock does not hold and a marker comes back that no
  // expected message contains; otherwise errno gives the refusal text the cases expect.
  const fs::path probe = folder / "probe";
  if (::mkdir(probe.c_str(), 0700) == 0) {
    ::rmdir(probe.c_str());
    return "(the folder is writable)";
  }
  return os_error_text(errno);
}

TEST_F(AutostartEntryTest, KeptInStepWithTheLaunchAgentFile) {
  struct Case {
    std::string name;
    Held plist_before, entry_before;
    ReadOnly read_only;
    Action action;
    bool fails;  // set_enabled answers the refusal (On and Off only)
    Held plist_after, entry_after;
    std::string printed;  // "{agent}": the agent path, "{error}": the refusal
  };
  const std::string enabled_line = "[autostart] etkin: {agent}\n";
  // Sync cases never fail, as sync has no result; a refusal during sync appears only in the
  // printed line. When On cannot write the entry, an agent file it created is removed, but one it
  // only rewrote stays as Ours.
  const Case cases[] = {
      {"on writes both", Held::None, Held::None, ReadOnly::No, Action::On, false, Held::Ours, Held::Ours,
       enabled_line},
      {"on rewrites both", Held::Foreign, Held::Foreign, ReadOnly::No, Action::On, false, Held::Ours, Held::Ours,
       enabled_line},
      {"off removes both", Held::Ours, Held::Ours, ReadOnly::No, Action::Off, false, Held::None, Held::None,
       "[autostart] kapatıldı\n"},
      {"off removes an entry left without its file, silently", Held::None, Held::Foreign, ReadOnly::No, Action::Off,
       false, Held::None, Held::None, ""},
      {"sync on writes both", Held::None, Held::None, ReadOnly::No, Action::SyncOn, false, Held::Ours, Held::Ours,
       enabled_line},
      {"sync on adds a missing entry and leaves the file", Held::Foreign, Held::None, ReadOnly::No, Action::SyncOn,
       false, Held::Foreign, Held::Ours, ""},
      {"sync on writes a missing file, and the entry with it", Held::None, Held::Foreign, ReadOnly::No,
       Action::SyncOn, false, Held::Ours, Held::Ours, enabled_line},
      {"sync on touches neither when both are there", Held::Foreign, Held::Foreign, ReadOnly::No, Action::SyncOn,
       false, Held::Foreign, Held::Foreign, ""},
      {"sync off removes both", Held::Ours, Held::Ours, ReadOnly::No, Action::SyncOff, false, Held::None,
       Held::None, "[autostart] kapatıldı\n"},
      {"sync off removes an entry left without its file, silently", Held::None, Held::Foreign, ReadOnly::No,
       Action::SyncOff, false, Held::None, Held::None, ""},
      {"sync off removes a file left without its entry", Held::Foreign, Held::None, ReadOnly::No, Action::SyncOff,
       false, Held::None, Held::None, "[autostart] kapatıldı\n"},
      {"on in a read-only config folder fails and takes the new file back", Held::None, Held::None,
       ReadOnly::ConfigFolder, Action::On, true, Held::None, Held::None, ""},
      {"on in a read-only config folder keeps the file it only rewrote", Held::Foreign, Held::None,
       ReadOnly::ConfigFolder, Action::On, true, Held::Ours, Held::None, ""},
      {"sync on in a read-only config folder says why", Held::None, Held::None, ReadOnly::ConfigFolder,
       Action::SyncOn, false, Held::None, Held::None, "[autostart] etkinleştirilemedi: {error}\n"},
      {"sync on beside an existing file in a read-only config folder says why", Held::Foreign, Held::None,
       ReadOnly::ConfigFolder, Action::SyncOn, false, Held::Foreign, Held::None,
       "[autostart] etkinleştirilemedi: {error}\n"},
      {"off in a read-only autostart folder fails and leaves both", Held::Ours, Held::Ours,
       ReadOnly::AutostartFolder, Action::Off, true, Held::Ours, Held::Ours, ""},
      {"sync off in a read-only autostart folder says why", Held::Ours, Held::Ours, ReadOnly::AutostartFolder,
       Action::SyncOff, false, Held::Ours, Held::Ours, "[autostart] kapatılamadı: {error}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home, so each starts by clearing both the Library and config folders.
    fs::remove_all(home_.path() / "Library");
    fs::remove_all(config());
    put(c.plist_before, c.entry_before);

    std::optional<testing_support::ReadOnlyFolder> read_only;
    std::string refusal;
    if (c.read_only != ReadOnly::No) {
      const fs::path folder = c.read_only == ReadOnly::ConfigFolder ? config() : entry_path().parent_path();
      read_only.emplace(folder);
      // GTEST_SKIP ends the whole test, not just this case.
      if (!read_only->effective()) GTEST_SKIP() << "no folder can be made read-only here";
      // The refusal is read while the lock is in force, giving the exact text expected in the
      // printed line and the returned error.
      refusal = refusal_in(folder);
    }

    capture_stderr();
    // A default Status is success, which the sync cases rely on in the check below.
    Status result;
    switch (c.action) {
      case Action::On: result = set_enabled(true); break;
      case Action::Off: result = set_enabled(false); break;
      case Action::SyncOn: sync(true); break;
      case Action::SyncOff: sync(false); break;
    }
    std::string expected = c.printed;
    // 7 is the length of both {agent} and {error}; only the first occurrence of each is replaced.
    if (auto at = expected.find("{agent}"); at != std::string::npos) expected.replace(at, 7, agent_path().string());
    if (auto at = expected.find("{error}"); at != std::string::npos) expected.replace(at, 7, refusal);
    EXPECT_EQ(captured_stderr(), expected);
    if (c.fails) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), refusal);
      EXPECT_TRUE(result.error().causes().empty());
    } else {
      EXPECT_TRUE(result) << result.error().long_form();
    }
    // The lock is lifted before reading the files and before the next case clears the folders.
    read_only.reset();

    EXPECT_EQ(printed_form(plist_held()), printed_form(c.plist_after));
    EXPECT_EQ(printed_form(entry_held()), printed_form(c.entry_after));
    // is_enabled follows the agent file alone, whatever the entry holds.
    EXPECT_EQ(is_enabled(), c.plist_after != Held::None);
    if (c.entry_after == Held::Ours) {
      // The desktop's own checker accepts the entry as it is written.
      auto checked = process::run("desktop-file-validate", {entry_path().string()});
      ASSERT_TRUE(checked) << "desktop-file-validate (desktop-file-utils) is missing: "
                           << checked.error().long_form();
      EXPECT_TRUE(checked->status.success()) << checked->out << checked->err;
      EXPECT_EQ(checked->out + checked->err, "");
    }
  }
}

}  // namespace
}  // namespace vellora::autostart
