// An enumeration that never comes back from the capture library: ALSA's
// PulseAudio plugin waits for ever on a server that took the connection and
// then said nothing, as a server being stopped can. The capture library
// stays locked, so nothing can record: after a while the answer is "none",
// not what the enumeration before it found. In a program of its own, as
// the stuck enumeration stays stuck until the process ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "audio/recent_availability.h"
#include "support/pulse_server.h"
#include "support/silent_sound_server.h"
#include "support/temp_home.h"
#include "without_sound_server.h"

namespace vellora::audio {
namespace {

using namespace std::chrono_literals;

std::string capture_through(const std::string& server) {
  return "pcm.!default { type hw card 99 }\npcm.mic { type pulse server \"" + server + "\" }\n";
}

TEST(StuckEnumerationTest, AnEnumerationThatNeverComesBackStopsCountingAfterAWhile) {
  no_sound_server();
  testing_support::PulseServer pulse;
  use_alsa_config("stuck_enumeration_real.conf",
                  capture_through("unix:" + (pulse.dir() / "runtime" / "native").string()));
  ASSERT_TRUE(answer_becomes(true)) << "the enumeration never found the server's source";

  // Kept open until the process ends: the enumeration stays stuck.
  testing_support::TempDir dir;
  static auto* silent = new testing_support::SilentSoundServer(dir.path() / "native");
  ASSERT_TRUE(silent->bound()) << std::strerror(errno);
  use_alsa_config("stuck_enumeration_silent.conf", capture_through("unix:" + silent->path().string()));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(answer_becomes(false, 60s)) << "the last answer stood for good";
  EXPECT_GE(std::chrono::steady_clock::now() - began, 5s) << "no enumeration got stuck: the case was not shown";
}

}  // namespace
}  // namespace vellora::audio
