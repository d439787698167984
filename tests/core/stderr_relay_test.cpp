// Standard error through the relay: lines whole and in order, the filtered
// ones left out, and nothing lost however the process ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/fd.h"
#include "core/process.h"
#include "core/stderr_relay.h"
#include "support/captures_stderr.h"
#include "support/output_lines.h"

namespace vellora {
namespace {

using namespace std::chrono_literals;

bool is_chatter(std::string_view line) { return line.starts_with("chatter"); }

class StderrRelayTest : public ::testing::Test, protected testing_support::CapturesStderr {
 protected:
  // Each test starts with is_chatter registered through drop_lines, so a line that begins with
  // "chatter" should never reach the captured output.
  void SetUp() override { stderr_relay::drop_lines(is_chatter); }
};

TEST_F(StderrRelayTest, ThreadsPrintingAtOnceKeepTheirLinesWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 5000;
  capture_stderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // The padding runs from 0 to 199 x's (i % 200), so lines of many sizes interleave across
        // threads, and a torn line fails the exact comparison below.
        fmt::print(stderr, "[thread {}] line {} {}\n", t, i, std::string(static_cast<std::size_t>(i % 200), 'x'));
        // Every 500th line also writes a chatter line, 10 per thread. Any that gets through fails
        // the sscanf below and counts as bad.
        if (i % 500 == 0) std::fprintf(stderr, "chatter from thread %d\n", t);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string text = captured_stderr();

  // next[t] is the index expected next from thread t. A line must equal its rebuilt text and carry
  // that index, so a split, merged, reordered or repeated line counts as bad.
  std::vector<int> next(kThreads, 0);
  int bad = 0;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    int t = -1;
    int i = -1;
    if (std::sscanf(line.c_str(), "[thread %d] line %d", &t, &i) != 2 || t < 0 || t >= kThreads ||
        line != fmt::format("[thread {}] line {} {}", t, i, std::string(static_cast<std::size_t>(i % 200), 'x')) ||
        i != next[t]) {
      // Only the first three bad lines are reported, which keeps the output short when many lines
      // are torn.
      if (++bad <= 3) ADD_FAILURE() << "unexpected line: " << line;
      continue;
    }
    ++next[t];
  }
  EXPECT_EQ(bad, 0);
  // Each thread's count must reach kLines, so a single lost line from any of the four threads
  // fails the test.
  EXPECT_THAT(next, ::testing::Each(kLines));
}

// A prompt without a newline is not held back until the next line comes.
TEST_F(StderrRelayTest, AnUnfinishedLineGoesOnOnceNothingMoreComes) {
  ASSERT_TRUE(stderr_relay::install());
  // Flushing first keeps earlier buffered output out of the pipe.
  stderr_relay::flush();
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  UniqueFd saved(::dup(stderr_relay::real_stderr_fd()));
  ::dup3(write_end.get(), stderr_relay::real_stderr_fd(), O_CLOEXEC);
  fmt::print(stderr, "prompt> ");
  pollfd p{read_end.get(), POLLIN, 0};
  const bool arrived = ::poll(&p, 1, 5000) == 1;
  ::dup3(saved.get(), stderr_relay::real_stderr_fd(), O_CLOEXEC);
  ASSERT_TRUE(arrived);
  char buffer[64] = {};
  // A failed read returns -1, which is clamped to 0, so the check compares an empty view instead
  // of using a bad length.
  EXPECT_EQ(std::string_view(buffer, static_cast<std::size_t>(std::max<ssize_t>(0, ::read(read_end.get(), buffer, sizeof buffer)))),
            "prompt> ");
}

// Every way the program (or a test program) ends: returning from main, the
// flush before std::_Exit, abort, a panic on a thread, an exec, and a child
// that writes after we are gone.
TEST(StderrRelayEndingsTest, NothingIsLostHoweverTheProcessEnds) {
  struct Case {
    const char* ending;
    const char* last;
    bool exited;
    int code_or_signal;
  };
  // Each case gives the ending argument, the line expected after the 1000 numbered ones, and
  // whether the program exits with a code or dies by a signal.
  const Case cases[] = {
      {"return", "[test] unfinished", true, 0},
      {"flush-exit", "[test] unfinished", true, 0},
      {"abort", "[test] before abort", false, SIGABRT},
      {"panic", "[test] panicked", true, 101},
      {"exec", "[test] from the new program", true, 0},
      {"child", "[test] from a child", true, 0},
  };
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) expected.push_back(fmt::format("[test] line {}", i));
  for (const auto& c : cases) {
    // No core file from the abort.
    auto program = process::Child::spawn(
        "sh", {"-c", "ulimit -c 0; exec \"$0\" \"$1\"", std::string(VELLORA_TEST_PROGRAMS_DIR) + "/stderr_relay_endings", c.ending},
        {.out = process::Stdio::Null, .err = process::Stdio::Pipe});
    ASSERT_TRUE(program) << program.error().long_form();
    testing_support::OutputLines err(program->stderr_fd());
    const auto lines = err.all_lines(60s);
    ASSERT_TRUE(lines) << c.ending << ": standard error did not end";
    const auto status = program->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exited, c.exited) << c.ending << ": " << status->describe();
    EXPECT_EQ(c.exited ? status->code : status->signal, c.code_or_signal) << c.ending << ": " << status->describe();

    std::vector<std::string> test_lines;
    for (const auto& line : *lines) {
      // Only the program's "[test]" lines are compared in order; any other output is ignored here.
      if (line.starts_with("[test]")) test_lines.push_back(line);
    }
    auto wanted = expected;
    wanted.push_back(c.last);
    EXPECT_EQ(test_lines, wanted) << c.ending;
    // Chatter must be missing however the program ended.
    EXPECT_THAT(*lines, ::testing::Not(::testing::Contains(::testing::HasSubstr("chatter")))) << c.ending;
  }
}

}  // namespace
}  // namespace vellora
