// A machine without any input device, as PortAudio sees it: ALSA knowing
// no sound server and no card, and no JACK server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "audio/microphone.h"
#include "support/temp_home.h"

namespace vellora::vellora_audio {
namespace {

using namespace std::chrono_literals;

// Set before PortAudio first looks at the devices.
class NoDevices : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto config = dir_.path() / "asound.conf";
    // One device that cannot open: PortAudio 19.6 trips an assertion on a
    // configuration without any device at all.
    std::ofstream(config) << "pcm.nothing { type hw card 99 }\n";
    ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    ::setenv("JACK_DEFAULT_SERVER", "vellora-no-such-server", 1);
    ::setenv("PULSE_SERVER", (dir_.path() / "no-such-socket").c_str(), 1);
  }

 private:
  testing_support::TempDir dir_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NoDevices);

TEST(NoDeviceTest, OpeningFailsWithThePermissionsHintAndNothingElseIsPrinted) {
  EXPECT_FALSE(input_device_available());
  for (std::optional<std::string_view> requested : {std::optional<std::string_view>(), std::optional<std::string_view>("usb")}) {
    auto [tx, rx] = channel::unbounded<Block>();
    ::testing::internal::CaptureStderr();
    auto mic = open(requested, std::move(tx));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(mic);
    EXPECT_EQ(mic.error().message(), "giriş cihazı bulunamadı (mikrofon izinleri?)");
    EXPECT_THAT(mic.error().causes(), ::testing::IsEmpty());
    EXPECT_EQ(rx.recv_timeout(0ms), std::unexpected(channel::RecvError::Closed));
  }
}

}  // namespace
}  // namespace vellora::vellora_audio
