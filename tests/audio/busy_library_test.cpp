// A sound server that accepts connections and never answers: the
// microphone answer that does not wait stays quick, whether it is the
// server libpulse asks itself or one that only PortAudio's enumeration
// reaches (through ALSA), whose initialisation then hangs until the test
// closes it; and opening the microphone gives up instead of hanging.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "audio/microphone.h"
#include "audio/recent_availability.h"
#include "support/silent_sound_server.h"
#include "support/temp_home.h"

namespace vellora::audio {
namespace {

using namespace std::chrono_literals;

using testing_support::SilentSoundServer;

// ALSA's configuration in the working folder: an enumeration may still be
// reading it when the test ends, and PortAudio aborts on one that vanished.
void use_alsa_config(const std::string& name, const std::string& text) {
  const auto config = std::filesystem::absolute(name);
  std::ofstream(config) << text;
  ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
}

TEST(BusyLibraryTest, ASoundServerThatNeverAnswersCountsAsNoInputWithoutHoldingTheCaller) {
  testing_support::TempDir dir;
  const auto socket = dir.path() / "pulse";
  SilentSoundServer server(socket);
  ASSERT_TRUE(server.bound());
  ::setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
  use_alsa_config("busy_library_server.conf", "pcm.!default { type pulse }\n");

  const auto first = std::chrono::steady_clock::now();
  EXPECT_FALSE(recent_input_device_available(0ms));
  EXPECT_LT(std::chrono::steady_clock::now() - first, 1s) << "the first call waited for the handshake";
  ASSERT_TRUE(server.connected_within(0ms));
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(recent_input_device_available(0ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms) << "a later call waited again";
  }
  server.close();
}

TEST(BusyLibraryTest, OpeningOnASoundServerThatNeverAnswersFailsAfterItsWaitInsteadOfHanging) {
  testing_support::TempDir dir;
  SilentSoundServer server(dir.path() / "pulse");
  ASSERT_TRUE(server.bound());
  ::setenv("PULSE_SERVER", ("unix:" + (dir.path() / "pulse").string()).c_str(), 1);

  auto [tx, rx] = channel::unbounded<Block>();
  auto opened = std::async(std::launch::async, [tx = std::move(tx)]() mutable {
    return open(std::nullopt, std::move(tx));
  });
  const bool ended = opened.wait_for(15s) == std::future_status::ready;
  server.close();  // a hanging open ends now at the latest
  ASSERT_TRUE(ended) << "opening waited for the server";
  auto mic = opened.get();
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().long_form(), "giriş cihazı bulunamadı (mikrofon izinleri?)");
}

// Last: its enumeration thread outlives the test, reading the environment
// that the other tests write.
TEST(BusyLibraryTest, AnswersFromTheLastEnumerationWhileAnotherHangsInPortAudio) {
  ::setenv("JACK_NO_START_SERVER", "1", 1);
  ::setenv("JACK_DEFAULT_SERVER", "vellora-no-such-server", 1);
  testing_support::TempDir dir;
  const auto socket = dir.path() / "pulse";
  // libpulse itself finds no server: PortAudio answers.
  ::setenv("PULSE_SERVER", (dir.path() / "no-such-socket").c_str(), 1);

  // A default device that never opens, so that every answer comes from an
  // enumeration; the first finds nothing.
  use_alsa_config("busy_library_none.conf", "pcm.!default { type hw card 99 }\n");
  ASSERT_FALSE(recent_input_device_available());

  SilentSoundServer server(socket);
  ASSERT_TRUE(server.bound());
  const std::string address = "unix:" + socket.string();
  use_alsa_config("busy_library_silent.conf", "pcm.!default { type hw card 99 }\npcm.mic { type pulse server \"" +
                                                  address + "\" }\nctl.mic { type pulse server \"" + address +
                                                  "\" }\n");
  EXPECT_FALSE(recent_input_device_available(0ms)) << "answered from the first enumeration";
  ASSERT_TRUE(server.connected_within(10s)) << "the background enumeration never reached the sound server";

  auto answer = std::async(std::launch::async, [] { return recent_input_device_available(0ms); });
  const bool quick = answer.wait_for(2s) == std::future_status::ready;
  server.close();  // lets the hanging enumeration fail and end
  EXPECT_TRUE(quick) << "the answer waited for the enumeration in progress";
  EXPECT_FALSE(answer.get());
}

}  // namespace
}  // namespace vellora::audio
