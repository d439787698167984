// The microphone answer that does not wait follows a device that comes and
// goes, on a PulseAudio server of the test's own, started and stopped while
// the answer is asked for: with the server reachable, the server itself
// answers; without one, PortAudio does, through ALSA's default device and,
// when that does not open, an enumeration run in the background.
#include <gtest/gtest.h>

#include <string>

#include "audio/recent_availability.h"
#include "support/pulse_server.h"
#include "without_sound_server.h"

namespace vellora::audio {
namespace {

TEST(RecentAvailabilityTest, WithASoundServerItsDefaultSourceAnswersOnEveryCall) {
  no_sound_server();
  use_alsa_config("recent_availability_server.conf", "pcm.!default { type pulse }\nctl.!default { type pulse }\n");
  EXPECT_FALSE(recent_input_device_available());
  {
    testing_support::PulseServer pulse;
    pulse.apply_env();
    EXPECT_TRUE(recent_input_device_available());
    // The server's only source goes, and comes back. The server tells its
    // clients of the change from its own loop, after pactl has its answer:
    // the news may arrive a moment later.
    ASSERT_TRUE(pulse.run("pactl", {"unload-module", "module-null-sink"}).status.success());
    EXPECT_TRUE(answer_becomes(false)) << "the source's removal was never noticed";
    ASSERT_TRUE(pulse.run("pactl", {"load-module", "module-null-sink", "sink_name=virt_out"}).status.success());
    EXPECT_TRUE(answer_becomes(true)) << "the new source was never noticed";
  }
  EXPECT_FALSE(recent_input_device_available()) << "the stopped server still counted";
  {
    testing_support::PulseServer restarted;
    restarted.apply_env();
    EXPECT_TRUE(recent_input_device_available()) << "a new server was not asked";
  }
}

TEST(RecentAvailabilityTest, WithoutASoundServerPortAudioAnswersAndEnumeratesInTheBackground) {
  // libpulse finds no server; only ALSA's configuration leads to one.
  no_sound_server();
  testing_support::PulseServer pulse;
  const std::string server = "unix:" + (pulse.dir() / "runtime" / "native").string();
  use_alsa_config("recent_availability_default.conf",
                  "pcm.!default { type pulse server \"" + server + "\" }\nctl.!default { type pulse server \"" +
                      server + "\" }\n");
  EXPECT_TRUE(recent_input_device_available()) << "the default device is opened on every call";

  // Now only the enumeration can find the server's source.
  use_alsa_config("recent_availability_named.conf", "pcm.!default { type hw card 99 }\npcm.mic { type pulse server \"" +
                                                        server + "\" }\nctl.mic { type pulse server \"" + server +
                                                        "\" }\n");
  EXPECT_TRUE(answer_becomes(true)) << "the enumeration never found the server's source";
  // An enumeration on its way may be caught by the stop for good (see
  // stuck_enumeration_test.cpp); the answer becomes "none" all the same.
  pulse.stop();
  EXPECT_TRUE(answer_becomes(false)) << "the enumeration never noticed the stopped server";
}

}  // namespace
}  // namespace vellora::audio
