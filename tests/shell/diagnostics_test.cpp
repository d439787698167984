// The log file and ring, its rotation, the time stamps, the panic handler and
// the terminate handler, and opening the log folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/panic.h"
#include "platform/headless/system_tools.h"
#include "platform/system_tools.h"
#include "shell/diagnostics.h"
#include "support/files.h"
#include "support/headless_tools.h"
#include "support/panic_recorder.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace vellora {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TempHome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Regex for the bracketed "YYYY-MM-DD HH:MM:SS" stamp that starts each logged line.
const char kStamp[] = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\])";

// getline adds no empty entry after a final newline, so a file ending in "\n" gives exactly as
// many entries as it has lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DiagnosticsLog, LinesCarryTheLocalTimeAndReachRingAndFile) {
  TempHome home;
  diagnostics::init();
  diagnostics::log("[startup] model hazır: true");

  auto recent = diagnostics::recent_logs();
  ASSERT_GE(recent.size(), 2u);
  // init logs the start banner, so it is the line just before the one logged here.
  const std::string banner = recent[recent.size() - 2];
  EXPECT_THAT(banner, MatchesRegex(std::string(kStamp) +
                                   " === Vellora 0\\.3\\.0 başladı — [0-9]{4}-[0-9]{2}-[0-9]{2} "
                                   "[0-9]{2}:[0-9]{2}:[0-9]{2} ==="));
  EXPECT_THAT(recent.back(), MatchesRegex(std::string(kStamp) + " \\[startup\\] model hazır: true"));

  EXPECT_EQ(diagnostics::log_path(), home.path() / "Library/Logs/Vellora/vellora.log");
  // The temp home starts with no log file, so the file holds exactly the banner and the one line,
  // in the same form as the ring.
  EXPECT_EQ(read_file(diagnostics::log_path()), banner + "\n" + recent.back() + "\n");
}

TEST(DiagnosticsLog, RingKeepsTheLast200WhileTheFileKeepsEverything) {
  TempHome home;
  diagnostics::init();
  for (int i = 1; i <= 201; ++i) diagnostics::log("satır " + std::to_string(i));

  auto recent = diagnostics::recent_logs();
  // The banner plus 201 lines makes 202 entries. The ring keeps 200, so the banner and "satır 1"
  // fall out and "satır 2" is the oldest.
  ASSERT_EQ(recent.size(), 200u);
  EXPECT_THAT(recent.front(), HasSubstr("] satır 2"));
  EXPECT_THAT(recent.back(), HasSubstr("] satır 201"));

  auto file = lines_of(read_file(diagnostics::log_path()));
  ASSERT_EQ(file.size(), 202u);  // the banner and all 201
  EXPECT_THAT(file[0], HasSubstr("=== Vellora 0.3.0 başladı"));
  EXPECT_THAT(file[1], HasSubstr("] satır 1"));
}

TEST(DiagnosticsLog, WithoutDateLinesBeginWithEmptyBrackets) {
  TempHome home;
  TempDir empty_path;
  diagnostics::init();
  {
    // With PATH set to an empty folder no date tool can be found, so now_iso gives "" and the
    // stamp becomes "[]". After PATH is restored the time comes back.
    ScopedEnv path("PATH", empty_path.path().string());
    EXPECT_EQ(diagnostics::now_iso(), "");
    diagnostics::log("saatsiz");
  }
  EXPECT_EQ(diagnostics::recent_logs().back(), "[] saatsiz");
  EXPECT_THAT(diagnostics::now_iso(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
}

TEST(DiagnosticsLog, RotatesOnlyAboveTenMebibytes) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  // The limit is 10 MiB, 10485760 bytes. A file of exactly that size is kept, and one byte more
  // rotates it.
  for (const Case c : {Case{10485760, false}, Case{10485761, true}}) {
    SCOPED_TRACE(c.size);
    TempHome home;
    const fs::path log = diagnostics::log_path();
    fs::path previous = log;
    previous += ".1";
    fs::create_directories(log.parent_path());
    std::ofstream(previous) << "older rotation\n";
    std::ofstream(log) << "x";
    // resize_file pads the one-byte file to the exact test size.
    fs::resize_file(log, c.size);

    diagnostics::init();
    if (c.rotated) {
      // On rotation the big log takes the ".1" name, replacing the older rotation, and a new log
      // starts with only the banner.
      EXPECT_EQ(fs::file_size(previous), c.size) << "the big log replaces the older rotation";
      EXPECT_THAT(read_file(log), StartsWith("["));
      EXPECT_EQ(lines_of(read_file(log)).size(), 1u) << "a new file begins with the banner";
    } else {
      EXPECT_EQ(read_file(previous), "older rotation\n");
      // Without rotation the banner is appended, so the file grows past its padded size.
      EXPECT_GT(fs::file_size(log), c.size) << "appended to";
    }
  }
}

TEST(DiagnosticsLog, WithoutAUsableFileTheLogLivesInTheRing) {
  // Each set-up leaves the log path unusable in another way.
  const std::vector<std::pair<std::string, std::function<void(const fs::path& home)>>> cases = {
      {"a file where the Library folder belongs",
       [](const fs::path& home) { std::ofstream(home / "Library") << "file"; }},
      {"a folder in the log's place",
       [](const fs::path& home) { fs::create_directories(home / "Library/Logs/Vellora/vellora.log"); }},
      {"a FIFO without a reader in the log's place",
       [](const fs::path& home) {
         fs::create_directories(home / "Library/Logs/Vellora");
         ASSERT_EQ(::mkfifo((home / "Library/Logs/Vellora/vellora.log").c_str(), 0600), 0);
       }},
  };
  for (const auto& [name, prepare] : cases) {
    SCOPED_TRACE(name);
    TempHome home;
    // Each set-up makes the log file impossible to open for writing. With the FIFO, init must also
    // return instead of waiting for a reader. In every case the line must still reach the ring.
    prepare(home.path());
    diagnostics::init();
    diagnostics::log("yalnız bellekte");
    EXPECT_THAT(diagnostics::recent_logs().back(), HasSubstr("] yalnız bellekte"));
  }
}

TEST(DiagnosticsLog, ConcurrentLinesNeverInterleaveInTheFile) {
  TempHome home;
  diagnostics::init();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Four threads each log ten 3000-byte lines, long enough that separate partial writes would
      // mix letters within one file line.
      for (int i = 0; i < 10; ++i) diagnostics::log(std::string(3000, static_cast<char>('a' + t)));
    });
  }
  for (auto& t : threads) t.join();
  auto file = lines_of(read_file(diagnostics::log_path()));
  // 4 threads × 10 lines plus the banner gives 41, and each line after the banner must be one
  // whole run of a single letter.
  ASSERT_EQ(file.size(), 41u);
  for (std::size_t i = 1; i < file.size(); ++i) {
    EXPECT_THAT(file[i], MatchesRegex(std::string(kStamp) + " (a{3000}|b{3000}|c{3000}|d{3000})"));
  }
}

// ---------------------------------------------------------------------------
// The panic handler

struct PanicCase {
  const char* name;
  // Runs on the thread being tested and must fail fatally there, by a panic or a throw.
  std::function<void()> raise;  // fails fatally on the calling thread
  bool named_thread;
  // Regex for the first line of the log entry, which names the thread, the message and the source
  // location.
  std::string expected_head;  // regex of the entry's first line
  // When set, a function name that must appear in a trace frame followed by its file location.
  std::string trace_mentions = {};
};

// noinline keeps this function as its own stack frame, so its name can appear in the trace.
[[gnu::noinline]] void check_disk_quota() { panic("beklenmeyen durum"); }

TEST(DiagnosticsPanic, EachPanicIsLoggedWithItsTraceBeforeThePreviousHookRuns) {
  TempHome home;
  diagnostics::init();
  std::vector<std::string> seen_by_previous;  // the newest log line when the previous hook ran
  // The recorder is installed before install_panic_hook, so the diagnostics hook has it as the
  // previous hook to chain to.
  testing_support::PanicRecorder previous(
      [&](const PanicInfo&) { seen_by_previous.push_back(diagnostics::recent_logs().back()); });
  diagnostics::install_panic_hook();

  const PanicCase cases[] = {
      {"panic on a named thread", check_disk_quota, true,
       R"(\[.*\] PANIK \[worker\] beklenmeyen durum @ .*diagnostics_test\.cpp:[0-9]+)",
       // The trace names the function that raised it, with its file.
       "check_disk_quota"},
      {"panic on a thread without a name", [] { panic("isimsiz iş"); }, false,
       R"(\[.*\] PANIK \[isimsiz\] isimsiz iş @ .*diagnostics_test\.cpp:[0-9]+)"},
      {"a payload that is not text", [] { throw 42; }, true, R"(\[.*\] PANIK \[worker\] bilinmeyen panik @ \?)"},
      {"a standard exception", [] { throw std::runtime_error("disk dolu"); }, true,
       R"(\[.*\] PANIK \[worker\] disk dolu @ \?)"},
  };
  for (const PanicCase& c : cases) {
    SCOPED_TRACE(c.name);
    seen_by_previous.clear();
    previous.clear();
    if (c.named_thread) {
      // spawn_thread names the thread "worker" and reports what escapes it. The other branch does
      // the same report by hand on a thread with no name, which the entry shows as "isimsiz".
      spawn_thread("worker", c.raise).join();
    } else {
      // The same report that spawn_thread makes, from a thread nobody named.
      std::thread([&] {
        try {
          c.raise();
        } catch (...) {
          report_panic(panic_info_from(std::current_exception()));
        }
      }).join();
    }
    // One multi-line ring entry: the head line, then the stack trace.
    const std::string entry = diagnostics::recent_logs().back();
    auto entry_lines = lines_of(entry);
    ASSERT_GE(entry_lines.size(), 2u) << "the panic line and the stack trace: " << entry;
    EXPECT_THAT(entry_lines[0], MatchesRegex(c.expected_head));
    if (!c.trace_mentions.empty()) {
      // The trace must hold a frame line naming the function, followed by an "at" line pointing
      // into this file.
      EXPECT_THAT(entry, MatchesRegex(".*: [^\n]*" + c.trace_mentions + "[^\n]*\n +at [^\n]*diagnostics_test\\.cpp:[0-9]+.*"));
    }
    EXPECT_THAT(read_file(diagnostics::log_path()), HasSubstr(entry + "\n"));
    ASSERT_EQ(previous.panics().size(), 1u) << "the previous hook gets the same panic";
    // The previous hook saw this same entry as the newest log line, so the entry was logged before
    // that hook was called.
    EXPECT_EQ(seen_by_previous[0], entry) << "the entry was logged before the previous hook ran";
  }
}

TEST(DiagnosticsPanicDeathTest, TerminateIsLoggedWithATraceBeforeThePreviousHandlers) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps this test's HOME
  TempHome home;
  // In the child, the hook set first becomes the previous hook. install_panic_hook runs twice. The
  // panic leaving the noexcept lambda ends in std::terminate. Standard error must show the
  // previous hook seeing the PANIK line of the unnamed main thread, then the runtime's terminate
  // message.
  EXPECT_DEATH(
      {
        set_panic_hook([](const PanicInfo& info) {
          // The previous panic hook: shows what the log held when it ran.
          auto recent = diagnostics::recent_logs();
          // The previous hook prints at most 80 characters of the newest log line, enough for the
          // head that the death regex checks.
          std::fprintf(stderr, "previous hook saw [%s] for %s\n", recent.back().substr(0, 80).c_str(),
                       info.message.value_or("?").c_str());
        });
        diagnostics::init();
        diagnostics::install_panic_hook();
        diagnostics::install_panic_hook();  // twice must not loop
        // An exception leaving a noexcept function ends in std::terminate,
        // like one escaping main.
        []() noexcept { panic("ana iş parçacığında çöktü"); }();
      },
      "previous hook saw \\[\\[.*\\] PANIK \\[isimsiz\\] ana iş parçacığında çöktü @ .*\\] for ana iş "
      "parçacığında çöktü\n(.|\n)*terminate called after throwing an instance of 'vellora::Panic'");

  // The parent reads the log file the child wrote under the same home after the child has died.
  const std::string log = read_file(diagnostics::log_path());
  EXPECT_THAT(log, HasSubstr("] PANIK [isimsiz] ana iş parçacığında çöktü @ "));
  auto lines = lines_of(log);
  // The banner, the entry's first line, then its stack trace.
  ASSERT_GE(lines.size(), 3u) << log;
}

// ---------------------------------------------------------------------------
// The log folder

TEST(DiagnosticsOpenLogFolder, StartsTheOpenerWithTheCreatedFolder) {
  TempHome home;
  testing_support::ScopedHeadlessBackend headless;
  const fs::path folder = home.path() / "Library/Logs/Vellora";

  // open_log_folder must create the folder before it starts "open", with the folder as its only
  // argument.
  ASSERT_TRUE(diagnostics::open_log_folder());
  EXPECT_TRUE(fs::is_directory(folder));
  auto calls = platform::headless::tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool, "open");
  EXPECT_THAT(calls[0].args, ElementsAre(folder.string()));

  // With "open" scripted to fail, the tool's error message is passed up unchanged.
  platform::headless::script_tool("open", fail("No such file or directory (os error 2)"));
  auto opened = diagnostics::open_log_folder();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vellora
