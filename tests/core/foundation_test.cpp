// The building blocks every package uses: errors, broken-mark locks, panics,
// text helpers and child processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/env.h"
#include "core/error.h"
#include "core/locked.h"
#include "core/panic.h"
#include "core/process.h"
#include "core/text.h"
#include "support/panic_recorder.h"

namespace vellora {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// message() and the plain {} format give only the outermost text; long_form() and {:#} append each
// cause after ": ", outermost first, whether the cause was given as text or as another Error.
TEST(ErrorTest, ShortAndLongForms) {
  Error inner = Error("whisper çözümü başarısız").caused_by("Input sample buffer was empty.");
  Error outer = Error("oturum").caused_by(inner);
  EXPECT_EQ(outer.message(), "oturum");
  EXPECT_EQ(outer.long_form(), "oturum: whisper çözümü başarısız: Input sample buffer was empty.");
  EXPECT_EQ(fmt::format("{}", outer), "oturum");
  EXPECT_EQ(fmt::format("[x] {:#}", outer), "[x] oturum: whisper çözümü başarısız: Input sample buffer was empty.");
  EXPECT_EQ(Error("kilit").long_form(), "kilit");
}

TEST(LockedTest, ExceptionUnwindingThroughAHolderBreaksTheLock) {
  Locked<int> value(1);
  EXPECT_FALSE(value.broken());
  try {
    auto guard = value.lock();
    *guard = 2;
    // Thrown while the guard is alive, so the guard is released by unwinding, and that is what
    // marks the lock broken.
    throw std::runtime_error("fatal");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.broken());
  // A broken lock can still be taken; the guard carries the mark so its holder can decide whether
  // to use the value.
  auto guard = value.lock();
  EXPECT_TRUE(guard.broken());
  EXPECT_EQ(*guard, 2);  // still reachable by those who choose to pass over the mark
}

// Only release by unwinding breaks the lock: a guard taken inside a catch block and released at
// the block's normal end leaves it whole.
TEST(LockedTest, NormalReleaseKeepsTheLockWhole) {
  Locked<int> value;
  { auto guard = value.lock(); }
  try {
    throw std::runtime_error("not while holding");
  } catch (...) {
    auto guard = value.lock();  // acquired during handling, released normally
  }
  EXPECT_FALSE(value.broken());
}

TEST(LockedTest, TryLockAnswersNoneWhileHeld) {
  Locked<int> value;
  auto held = value.lock();
  // Asked from another thread because this one already holds the guard; try_lock answers empty
  // instead of waiting.
  std::thread other([&] { EXPECT_FALSE(value.try_lock().has_value()); });
  other.join();
  held.unlock();
  EXPECT_TRUE(value.try_lock().has_value());
}

// The recorder keeps one report per panicking thread. A panic() call gives its text, the thread's
// name and a location in this file. A thrown value that is no exception, here the int 42, gives a
// report with no message. The guard held during panic() is released by unwinding, so the lock ends
// broken.
TEST(PanicTest, ThreadPanicIsReportedAndBreaksHeldLocks) {
  testing_support::PanicRecorder recorder;
  Locked<int> value;
  spawn_thread("worker", [&] {
    auto guard = value.lock();
    panic("beklenmeyen durum");
  }).join();
  spawn_thread("", [] { throw 42; }).join();

  const auto reports = recorder.panics();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].message, "beklenmeyen durum");
  EXPECT_EQ(reports[0].thread, "worker");
  EXPECT_THAT(reports[0].location, HasSubstr("foundation_test.cpp:"));
  EXPECT_FALSE(reports[0].stack_trace.empty());
  EXPECT_EQ(reports[1].message, std::nullopt);
  EXPECT_TRUE(value.broken());
}

// Every Unicode space counts, not only ASCII: no-break space U+00A0, ideographic space U+3000, em
// space U+2003 and paragraph separator U+2029 all split and trim.
TEST(TextTest, UnicodeWhiteSpace) {
  EXPECT_THAT(text::split_whitespace("  a\u00a0b\u3000c\td\n"), ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(text::split_whitespace(""), ElementsAre());
  EXPECT_EQ(text::trim("\u2003 x y \u2029"), "x y");
  EXPECT_TRUE(text::is_blank(" \t\u00a0"));
  EXPECT_FALSE(text::is_blank(" . "));
  // Invalid bytes are not white space and survive splitting.
  EXPECT_THAT(text::split_whitespace("a\xff b"), ElementsAre("a\xff", "b"));
  // A truncated three-byte sequence is neither white space nor stripped.
  EXPECT_EQ(text::trim("\xe2\x80"), "\xe2\x80");
}

// to_valid_utf8 puts one U+FFFD for each broken sequence: the truncated E2 82 before z becomes a
// single replacement, while FF and FE, each invalid alone, become two. count_chars counts
// characters, not bytes: kalemğ is 7 bytes but 6 characters.
TEST(TextTest, Utf8Repair) {
  EXPECT_TRUE(text::is_valid_utf8("çğış €"));
  EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_EQ(text::to_valid_utf8("a\xe2\x82z"), "a\uFFFDz");
  EXPECT_EQ(text::to_valid_utf8("\xff\xfe"), "\uFFFD\uFFFD");
  EXPECT_EQ(text::count_chars("kalemğ"), 6u);
}

TEST(TextTest, UnicodeLowerCase) {
  EXPECT_EQ(text::to_lower("USB Audio CODEC"), "usb audio codec");
  EXPECT_EQ(text::to_lower("ÇĞIŞÖÜ Ä Ж"), "çğişöü ä ж");
  EXPECT_EQ(text::to_lower("İ"), "i\u0307");            // full mapping, not just "i"
  EXPECT_EQ(text::to_lower("ΣΟΦΟΣ Σ"), "σοφος σ");      // final sigma only after a letter, at a word's end
  EXPECT_EQ(text::to_lower("\U00010400"), "\U00010428");  // outside the basic plane
  EXPECT_EQ(text::to_lower("A\xff" "B"), "a\xff" "b");      // invalid bytes kept
}

// A non-zero exit is a result, not an error of run; standard output and standard error are
// captured apart.
TEST(ProcessTest, RunCapturesOutputAndStatus) {
  auto out = process::run("sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(out) << out.error().long_form();
  EXPECT_EQ(out->out, "out");
  EXPECT_EQ(out->err, "err");
  EXPECT_FALSE(out->status.success());
  EXPECT_EQ(out->status.describe(), "exit status: 3");
}

// A program that cannot start is an error of run itself, worded as the system's text followed by
// the errno, ENOENT being 2.
TEST(ProcessTest, MissingProgramIsAnError) {
  auto out = process::run("/nonexistent/program", {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "No such file or directory (os error 2)");
}

TEST(ProcessTest, ChildInheritsOnlyTheStandardStreams) {
  // A descriptor opened without close-on-exec must not reach the child.
  FILE* leaky = std::fopen("/dev/null", "r");
  ASSERT_NE(leaky, nullptr);
  // fopen without the e flag leaves close-on-exec off; $$ is the shell's own pid, so ls lists the
  // shell's descriptors, not the one ls opens to read the folder.
  auto out = process::run("sh", {"-c", "ls /proc/$$/fd"});
  std::fclose(leaky);
  ASSERT_TRUE(out);
  EXPECT_EQ(text::split_whitespace(out->out), (std::vector<std::string>{"0", "1", "2"})) << out->out;
}

TEST(ProcessTest, KilledChildReportsItsSignalAndIsReaped) {
  auto child = process::Child::spawn("sleep", {"30"});
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "signal: 9 (SIGKILL)");
  // A reaped child leaves no /proc entry; an unreaped one would stay there as a zombie.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(ProcessTest, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto child = process::Child::spawn("sleep", {"30"});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // The Child leaving scope without wait must kill and reap it, or its /proc entry would remain.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

}  // namespace
}  // namespace vellora

namespace vellora {
namespace {

TEST(EnvTest, GetSetUnset) {
  env::unset("VELLORA_TEST_ENV");
  EXPECT_EQ(env::get("VELLORA_TEST_ENV"), std::nullopt);
  ASSERT_TRUE(env::set("VELLORA_TEST_ENV", ""));
  EXPECT_EQ(env::get("VELLORA_TEST_ENV"), "");  // set but empty is not unset
  ASSERT_TRUE(env::set("VELLORA_TEST_ENV", "tr"));
  EXPECT_EQ(env::get_text("VELLORA_TEST_ENV"), "tr");
  // The string_view keeps the NUL at index 1, which no environment string can hold, so the set
  // fails and the earlier value stays.
  EXPECT_FALSE(env::set("VELLORA_TEST_ENV", std::string_view("a\0b", 3)));
  EXPECT_EQ(env::get("VELLORA_TEST_ENV"), "tr");
  ASSERT_TRUE(env::set("VELLORA_TEST_ENV", "\xff"));
  EXPECT_EQ(env::get("VELLORA_TEST_ENV"), "\xff");
  EXPECT_EQ(env::get_text("VELLORA_TEST_ENV"), std::nullopt);  // not valid Unicode
  env::unset("VELLORA_TEST_ENV");
  EXPECT_EQ(env::get("VELLORA_TEST_ENV"), std::nullopt);
  for (const char* name : {"", "VELLORA=X"}) EXPECT_FALSE(env::set(name, "v")) << name;
}

// The program's own values never move the process environment under a
// library's getenv; they reach children through the snapshot, and the
// process environment's own variables are still read and passed on.
TEST(EnvTest, OwnValuesStayOutOfTheProcessEnvironmentAndGoToChildren) {
  // set_process_environment writes the real process environment, while env::set and env::unset
  // change only the program's own values, which env::get and children see but std::getenv does
  // not.
  env::set_process_environment("VELLORA_TEST_INHERITED", "from the process");
  env::set_process_environment("VELLORA_TEST_HIDDEN", "from the process");
  ASSERT_TRUE(env::set("VELLORA_TEST_OWN", "own value"));
  env::unset("VELLORA_TEST_HIDDEN");

  EXPECT_EQ(std::getenv("VELLORA_TEST_OWN"), nullptr);
  EXPECT_STREQ(std::getenv("VELLORA_TEST_HIDDEN"), "from the process");
  EXPECT_EQ(env::get("VELLORA_TEST_INHERITED"), "from the process");
  EXPECT_EQ(env::get("VELLORA_TEST_HIDDEN"), std::nullopt);

  auto out = process::run("env", {});
  ASSERT_TRUE(out) << out.error().long_form();
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = out->out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out->out.substr(start, end - start));
  }
  EXPECT_THAT(lines, ::testing::IsSupersetOf({"VELLORA_TEST_OWN=own value", "VELLORA_TEST_INHERITED=from the process"}));
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains(::testing::StartsWith("VELLORA_TEST_HIDDEN="))));

  // A write of the process environment itself replaces the own value.
  env::set_process_environment("VELLORA_TEST_OWN", "written");
  EXPECT_EQ(env::get("VELLORA_TEST_OWN"), "written");
  // nullopt removes each variable from the process environment, so later tests start without them.
  for (const char* name : {"VELLORA_TEST_INHERITED", "VELLORA_TEST_HIDDEN", "VELLORA_TEST_OWN"}) {
    env::set_process_environment(name, std::nullopt);
  }
}

TEST(EnvTest, ReadersAndWritersDoNotRace) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Thread 0 writes, thread 1 takes snapshots and the others read, for about 100 ms. A
    // snapshot's envp must end with a null pointer right after its entries, and the writer only
    // stores non-empty numbers, so an empty read would be a value never written.
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        if (t == 0) {
          env::set("VELLORA_TEST_RACE", std::to_string(i));
        } else if (t == 1) {
          const auto snapshot = env::snapshot();
          EXPECT_EQ(snapshot.envp()[snapshot.entries().size()], nullptr);
        } else {
          auto v = env::get("VELLORA_TEST_RACE");
          if (v) {
            EXPECT_FALSE(v->empty());
          }
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  for (auto& th : threads) th.join();
  env::unset("VELLORA_TEST_RACE");
}

}  // namespace
}  // namespace vellora
