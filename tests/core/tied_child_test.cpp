// Children tied to this process: started like any other, never outliving it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "core/text.h"
#include "support/output_lines.h"
#include "support/wait.h"

namespace vellora::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSleep = "/bin/sleep";

bool exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// Exists and has not ended (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, name, state;
  return stat >> id >> name >> state && state != "Z" && state != "X";
}

// Standard output of a tied child, read to its end.
Result<std::string> tied_output(const std::string& program, const std::vector<std::string>& args) {
  auto child = Child::spawn(program, args, {.out = Stdio::Pipe, .tied = true});
  if (!child) return fail(child.error());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  (void)child->wait();
  return out;
}

TEST(TiedChild, StartsLikeAnyOtherChild) {
  // Only the standard streams reach it, even a descriptor opened without
  // close-on-exec; no signal is blocked, although the thread that forks
  // blocks them all.
  FILE* leaky = std::fopen("/dev/null", "r");
  ASSERT_NE(leaky, nullptr);
  auto fds = tied_output("/bin/sh", {"-c", "ls /proc/$$/fd"});
  std::fclose(leaky);
  ASSERT_TRUE(fds) << fds.error().long_form();
  EXPECT_EQ(text::split_whitespace(*fds), (std::vector<std::string>{"0", "1", "2"})) << *fds;
  auto mask = tied_output("/bin/grep", {"SigBlk", "/proc/self/status"});
  ASSERT_TRUE(mask) << mask.error().long_form();
  EXPECT_EQ(*mask, "SigBlk:\t0000000000000000\n");

  // A program that cannot start is reported with the system's reason; a
  // tied child is never looked up on PATH.
  for (const std::string program : {"/nonexistent/program", "sleep"}) {
    SCOPED_TRACE(program);
    auto child = Child::spawn(program, {"1"}, {.tied = true});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message(), "No such file or directory (os error 2)");
  }
}

TEST(TiedChild, OutlivesTheThreadThatStartedItAndDiesWithItsProcess) {
  // The parent starts the child from a worker thread that ends at once;
  // the kernel ties a parent-death signal to the thread that forked.
  // As a subreaper this test inherits the orphaned child and can see how
  // it ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto parent = Child::spawn(fs::path(VELLORA_TEST_PROGRAMS_DIR) / "tied_parent", {kSleep, "60"}, {.out = Stdio::Pipe});
  ASSERT_TRUE(parent) << parent.error().long_form();
  auto line = testing_support::first_line(*parent, 10s);
  ASSERT_TRUE(line) << line.error().long_form();
  const pid_t child = std::stoi(*line);

  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(running(child)) << "the child ended with the thread that started it";
  auto ended = parent->try_wait();
  ASSERT_TRUE(ended && !*ended) << "the parent ended by itself";

  ASSERT_TRUE(parent->kill());
  ASSERT_TRUE(parent->wait());
  int status = 0;
  const bool reaped = testing_support::wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20s);
  if (!reaped) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(reaped) << "the child outlived its killed parent";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(TiedChild, EndingThemStopsAndReapsEveryTiedChildAndNoOther) {
  auto tied = Child::spawn(kSleep, {"60"}, {.tied = true});
  auto other = Child::spawn(kSleep, {"60"});
  auto done = Child::spawn(kSleep, {"0"}, {.tied = true});
  ASSERT_TRUE(tied && other && done);
  ASSERT_TRUE(done->wait());  // ended and reaped by its owner: nothing to do

  const auto ended = end_tied_children();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].pid, tied->pid());
  EXPECT_EQ(ended[0].program, kSleep);
  EXPECT_EQ(ended[0].status.describe(), "signal: 9 (SIGKILL)");
  EXPECT_FALSE(exists(tied->pid())) << "killed but not reaped";
  EXPECT_TRUE(running(other->pid()));
  // Its owner learns how it ended, and dropping it later touches nothing.
  auto status = tied->try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->describe(), "signal: 9 (SIGKILL)");

  // On the way out no tied child starts any more, until the way out is
  // called off.
  auto late = Child::spawn(kSleep, {"60"}, {.tied = true});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "program kapanıyor");
  reopen_tied_children();
  auto again = Child::spawn(kSleep, {"60"}, {.tied = true});
  EXPECT_TRUE(again) << again.error().long_form();
}

}  // namespace
}  // namespace vellora::process
