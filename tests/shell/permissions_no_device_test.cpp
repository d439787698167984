// Both permissions missing: no audio input device and no way to type.
#include <gtest/gtest.h>

#include "platform/accessibility.h"
#include "platform/headless/keyboard.h"
#include "shell/permissions.h"
#include "support/headless_tools.h"
#include "support/no_audio_devices.h"

namespace vellora::permissions {
namespace {

// Registered during static initialisation, so every test in this program runs with no audio
// devices.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new testing_support::NoAudioDevices);

TEST(PermissionsWithoutDevicesTest, StillTwoRowsMicrophoneFirstBothNotGranted) {
  testing_support::ScopedHeadlessBackend headless;
  platform::headless::set_accessibility_trusted(false);
  // Even with no devices both rows are listed, microphone first; the trust flag is set back to
  // true after the checks.
  const auto rows = statuses();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "microphone");
  EXPECT_FALSE(rows[0].granted);
  EXPECT_EQ(rows[1].id, "accessibility");
  EXPECT_FALSE(rows[1].granted);
  platform::headless::set_accessibility_trusted(true);
}

}  // namespace
}  // namespace vellora::permissions
