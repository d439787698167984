// A machine without any input device, as PortAudio sees it: ALSA knowing
// no sound server and no card, and no JACK server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "audio/microphone.h"
#include "audio/recent_availability.h"
#include "support/captures_stderr.h"
#include "support/no_audio_devices.h"

namespace vellora::audio {
namespace {

using namespace std::chrono_literals;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new testing_support::NoAudioDevices);

class NoDeviceTest : public ::testing::Test, protected testing_support::CapturesStderr {};

TEST_F(NoDeviceTest, OpeningFailsWithThePermissionsHintAndNothingElseIsPrinted) {
  EXPECT_FALSE(recent_input_device_available());
  for (std::optional<std::string_view> requested : {std::optional<std::string_view>(), std::optional<std::string_view>("usb")}) {
    auto [tx, rx] = channel::unbounded<Block>();
    capture_stderr();
    auto mic = open(requested, std::move(tx));
    EXPECT_EQ(captured_stderr(), "");
    ASSERT_FALSE(mic);
    EXPECT_EQ(mic.error().message(), "giriş cihazı bulunamadı (mikrofon izinleri?)");
    EXPECT_THAT(mic.error().causes(), ::testing::IsEmpty());
    EXPECT_EQ(rx.recv_timeout(0ms), std::unexpected(channel::RecvError::Closed));
  }
}

}  // namespace
}  // namespace vellora::audio
