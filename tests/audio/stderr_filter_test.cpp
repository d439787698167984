// Capture libraries' chatter is kept off standard error; everything else
// printed meanwhile still arrives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "audio/stderr_filter.h"

namespace vellora::vellora_audio {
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

  EXPECT_EQ(without_library_chatter("ALSA lib a\n[x] kept\nExpression 'e' failed in 'f', line: 1\n\nlast"),
            "[x] kept\n\nlast");
}

TEST(StderrFilterTest, PassesOnOtherLinesInOrderAndDropsChatter) {
  ::testing::internal::CaptureStderr();
  {
    StderrFilter filter;
    fmt::print(stderr, "[audio] one\n");
    std::fprintf(stderr, "Expression 'ret' failed in 'src/hostapi/alsa/pa_linux_alsa.c', line: 1736\n");
    std::thread other([] { fmt::print(stderr, "[dictation] from another thread\n"); });
    other.join();
    std::fprintf(stderr, "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM sysdefault\n");
    fmt::print(stderr, "[audio] two");
  }
  fmt::print(stderr, " and after\n");
  {
    StderrFilter again;  // the memory file starts empty each time
    fmt::print(stderr, "[audio] three\n");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[audio] one\n[dictation] from another thread\n[audio] two and after\n[audio] three\n");
}

}  // namespace
}  // namespace vellora::vellora_audio
