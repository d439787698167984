// A capture library that does not answer at all: no sound server, and
// JACK's metadata database left locked by a program that ended inside
// PortAudio's initialisation, so that every initialisation waits for ever.
// The microphone answer still comes within its bound, opening the
// microphone fails within its own, saying why, and the program's end waits
// no longer than its bound. Runs in a shared-memory folder of its own
// (tests/support/private_shared_memory), which the lock never leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio/library_calls.h"
#include "audio/microphone.h"
#include "audio/recent_availability.h"
#include "core/process.h"
#include "without_sound_server.h"

namespace vellora::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class StuckLibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* private_folder = std::getenv("VELLORA_TEST_PRIVATE_SHM");
    if (private_folder == nullptr || std::strcmp(private_folder, "1") != 0) return;
    no_sound_server();
    auto held = process::run(std::string(VELLORA_TEST_PROGRAMS_DIR) + "/jack_lock_holder", {});
    locked_ = held && held->status.success();
    if (!locked_) ADD_FAILURE() << "JACK's database was not left locked: " << (held ? held->err : held.error().long_form());
  }

  void SetUp() override {
    if (!locked_) GTEST_SKIP() << "no shared-memory folder of the test's own here";
  }

  static bool locked_;
};

bool StuckLibraryTest::locked_ = false;

TEST_F(StuckLibraryTest, TheMicrophoneAnswerIsNoDeviceWithinItsBoundAndAtOnceAfterThat) {
  const auto first = Clock::now();
  EXPECT_FALSE(recent_input_device_available());
  EXPECT_LT(Clock::now() - first, kFirstAnswerWait + 500ms);
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    EXPECT_FALSE(recent_input_device_available(0ms));
    EXPECT_LT(Clock::now() - start, 50ms) << "a later call waited for the library again";
  }
}

TEST_F(StuckLibraryTest, OpeningTheMicrophoneFailsWithinItsBoundAndSaysTheLibraryDidNotAnswer) {
  auto [tx, rx] = channel::unbounded<Block>();
  const auto start = Clock::now();
  auto mic = open(std::nullopt, std::move(tx));
  EXPECT_LT(Clock::now() - start, 6s);
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().long_form(),
            "giriş cihazı bulunamadı (mikrofon izinleri?): A backend-specific error has occurred: the capture "
            "library did not answer within 5 s");
  EXPECT_EQ(rx.recv_timeout(0ms), std::unexpected(channel::RecvError::Closed)) << "the sender was kept";
}

// Last: after it no call starts.
TEST_F(StuckLibraryTest, TheEndWaitsForAStuckCallNoLongerThanItsBound) {
  EXPECT_FALSE(recent_input_device_available(0ms));  // a call is inside the library
  const auto start = Clock::now();
  library::hold();
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, library::kEndWait - 100ms);
  EXPECT_LT(waited, library::kEndWait + 1s);
  EXPECT_EQ(library::call<bool>(1s, [] { return true; }).error(), library::Unanswered::Held);
}

}  // namespace
}  // namespace vellora::audio
