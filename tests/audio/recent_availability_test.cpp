// The microphone answer that does not wait follows a device that comes and
// goes: ALSA's default device is a PulseAudio server of the test's own,
// started and stopped while the answer is asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "audio/recent_availability.h"
#include "support/pulse_server.h"

namespace vellora::vellora_audio {
namespace {

using namespace std::chrono_literals;

// Asks with max_age 0, so that every call may start the next check, until
// the answer is `wanted`.
bool answer_becomes(bool wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (recent_input_device_available(0ms) == wanted) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(RecentAvailabilityTest, FollowsADeviceThatComesAndGoes) {
  // In the working folder, not a temporary one: a check may still be
  // reading it when the test ends, and PortAudio aborts on a configuration
  // that vanished.
  const auto config = std::filesystem::absolute("recent_availability_asound.conf");
  std::ofstream(config) << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
  ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
  ::setenv("JACK_NO_START_SERVER", "1", 1);
  ::setenv("JACK_DEFAULT_SERVER", "vellora-no-such-server", 1);
  ::setenv("PULSE_SERVER", "/nonexistent/vellora-no-such-socket", 1);

  EXPECT_FALSE(recent_input_device_available()) << "the first call checks at once";
  {
    testing_support::PulseServer pulse;
    pulse.apply_env();
    EXPECT_TRUE(answer_becomes(true)) << "the started server's source never showed";
  }
  EXPECT_TRUE(answer_becomes(false)) << "the stopped server's source never went";
}

}  // namespace
}  // namespace vellora::vellora_audio
