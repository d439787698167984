// A device that goes away while it records, on a private PulseAudio server:
// a source the user named is unloaded, or the whole server ends. Either way
// the stream reports the device gone once on standard error, delivers
// nothing more, and the microphone still closes at once.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "audio/microphone.h"
#include "support/captures_stderr.h"
#include "support/pulse_server.h"
#include "support/wait.h"

namespace vellora::audio {
namespace {

using namespace std::chrono_literals;
using testing_support::PulseServer;

constexpr const char* kGoneLine =
    "[audio] akış hatası: The requested device is no longer available. For example, it has been unplugged.\n";

class DeviceGoneTest : public ::testing::Test, protected testing_support::CapturesStderr {};

TEST_F(DeviceGoneTest, ANamedSourceThatIsUnloadedOrAServerThatEndsStopsTheStreamWithOneLine) {
  struct Case {
    const char* what;
    bool stop_server;  // else unload the named source
  };
  const Case cases[] = {{"named source unloaded", false}, {"sound server ended", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PulseServer pulse;
    pulse.apply_env();
    auto loaded = pulse.run("pactl", {"load-module", "module-null-sink", "sink_name=usb_mic",
                                      "sink_properties=device.description=USB-Mikrofon"});
    ASSERT_TRUE(loaded.status.success()) << loaded.err;
    const std::string module = loaded.out.substr(0, loaded.out.find('\n'));

    auto [tx, rx] = channel::unbounded<Block>();
    std::optional<Microphone> mic;
    {
      auto opened = open(c.stop_server ? std::nullopt : std::optional<std::string_view>("usb-mik"), std::move(tx));
      ASSERT_TRUE(opened) << opened.error().long_form();
      mic.emplace(std::move(*opened));
    }
    EXPECT_EQ(mic->name(), c.stop_server ? "Monitor of Null Output" : "Monitor of USB-Mikrofon");
    ASSERT_TRUE(rx.recv_timeout(15s)) << "no audio before the device went";

    capture_stderr();
    if (c.stop_server) {
      pulse.stop();
    } else {
      auto unloaded = pulse.run("pactl", {"unload-module", module});
      ASSERT_TRUE(unloaded.status.success()) << unloaded.err;
    }
    // The server tells the client at once. Once its line has come, a
    // moment more leaves room for a second line that must not come.
    EXPECT_TRUE(testing_support::wait_until(
        [&] { return stderr_so_far().find(kGoneLine) != std::string::npos; }, 30s, 20ms));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(captured_stderr(), kGoneLine);

    while (rx.recv_timeout(0ms)) {
    }  // blocks sent before the device went
    EXPECT_FALSE(rx.recv_timeout(500ms)) << "audio after the device went";

    const auto drop_start = std::chrono::steady_clock::now();
    mic.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - drop_start, 2s);
    EXPECT_EQ(rx.recv_timeout(2s), std::unexpected(channel::RecvError::Closed));
  }
}

}  // namespace
}  // namespace vellora::audio
