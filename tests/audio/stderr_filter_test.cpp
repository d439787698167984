// Capture libraries' chatter is kept off standard error; everything else
// printed meanwhile still arrives, whole and in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audio/stderr_filter.h"
#include "core/process.h"
#include "support/output_lines.h"
#include "support/temp_home.h"

namespace vellora::audio {
namespace {

TEST(StderrFilterTest, KnowsTheLibrariesLines) {
  struct Case {
    const char* line;
    bool chatter;
  };
  const Case cases[] = {
      {"Expression 'paInvalidSampleRate' failed in 'src/hostapi/alsa/pa_linux_alsa.c', line: 2050", true},
      {"ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM cards.pcm.rear", true},
      {"Cannot connect to server socket err = No such file or directory", true},
      {"jack server is not running or cannot be started", true},
      {"JackShmReadWritePtr::~JackShmReadWritePtr - Init not done for -1, skipping unlock", true},
      {"[audio] akış hatası: The requested device is no longer available. For example, it has been unplugged.", false},
      {"[dictation] final: Expression 'x' failed in 'y'", false},  // only at the start of a line
      {"Expression 'x' was fine", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_library_chatter(c.line), c.chatter) << c.line;
}

// One thread prints numbered lines while another probes the microphone
// through PortAudio and ALSA, in a program of its own that ends as vellora
// does: every line reaches standard error once, whole and in order, and
// nothing else does (neither the libraries' chatter nor a sanitizer's report).
TEST(StderrFilterTest, EveryLineArrivesInOrderWhileAnotherThreadProbesTheMicrophone) {
  using namespace std::chrono_literals;
  constexpr int kLines = 20000;
  testing_support::TempDir dir;
  // ALSA with one device that never opens and no sound server: every probe
  // goes through the libraries' failure paths.
  const auto config = dir.path() / "asound.conf";
  std::ofstream(config) << "pcm.nothing { type hw card 99 }\npcm.!default { type hw card 98 }\n";
  auto child = process::Child::spawn(
      "env",
      {"ALSA_CONFIG_PATH=" + config.string(), "JACK_NO_START_SERVER=1", "JACK_DEFAULT_SERVER=vellora-no-such-server",
       "PULSE_SERVER=" + (dir.path() / "no-such-socket").string(),
       std::string(VELLORA_TEST_PROGRAMS_DIR) + "/print_while_probing", std::to_string(kLines)},
      {.out = process::Stdio::Null, .err = process::Stdio::Pipe});
  ASSERT_TRUE(child) << child.error().long_form();
  testing_support::OutputLines err(child->stderr_fd());
  const auto lines = err.all_lines(300s);
  ASSERT_TRUE(lines) << "the program did not end";
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();

  int next = 0;
  int out_of_order = 0;
  std::vector<std::string> others;
  for (const auto& line : *lines) {
    int number = -1;
    if (std::sscanf(line.c_str(), "[test] line %d", &number) != 1 || line != fmt::format("[test] line {}", number)) {
      if (others.size() < 5) others.push_back(line);
      continue;
    }
    if (number != next) ++out_of_order;
    next = number + 1;
  }
  int received = 0;
  for (const auto& line : *lines) received += line.starts_with("[test] line ") ? 1 : 0;
  EXPECT_EQ(received, kLines);
  EXPECT_EQ(out_of_order, 0);
  EXPECT_THAT(others, ::testing::IsEmpty()) << "lines that are no test line (chatter, split or joined lines)";
}

}  // namespace
}  // namespace vellora::audio
