// An enumeration that never comes back from the capture library: ALSA's
// PulseAudio plugin waits for ever on a server that took the connection and
// then said nothing, as a server being stopped can. The capture library
// stays locked, so nothing can record: after a while the answer is "none",
// not what the enumeration before it found. In a program of its own, as
// the stuck enumeration stays stuck until the process ends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <string>

#include "audio/recent_availability.h"
#include "support/pulse_server.h"
#include "support/temp_home.h"
#include "without_sound_server.h"

namespace vellora::audio {
namespace {

using namespace std::chrono_literals;

// A socket where a PulseAudio server would be that takes connections and
// never answers. Kept open until the process ends.
std::string silent_server(const std::filesystem::path& dir) {
  const std::string path = (dir / "native").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    return {};
  }
  return "unix:" + path;
}

std::string capture_through(const std::string& server) {
  return "pcm.!default { type hw card 99 }\npcm.mic { type pulse server \"" + server + "\" }\n";
}

TEST(StuckEnumerationTest, AnEnumerationThatNeverComesBackStopsCountingAfterAWhile) {
  no_sound_server();
  testing_support::PulseServer pulse;
  use_alsa_config("stuck_enumeration_real.conf",
                  capture_through("unix:" + (pulse.dir() / "runtime" / "native").string()));
  ASSERT_TRUE(answer_becomes(true)) << "the enumeration never found the server's source";

  testing_support::TempDir dir;
  const std::string silent = silent_server(dir.path());
  ASSERT_FALSE(silent.empty()) << std::strerror(errno);
  use_alsa_config("stuck_enumeration_silent.conf", capture_through(silent));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(answer_becomes(false, 60s)) << "the last answer stood for good";
  EXPECT_GE(std::chrono::steady_clock::now() - began, 5s) << "no enumeration got stuck: the case was not shown";
}

}  // namespace
}  // namespace vellora::audio
