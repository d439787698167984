// Opening the microphone on scripted capture libraries: device choice, the
// stream configuration, failures with their causes, the stream's callbacks
// and what dropping the microphone releases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "audio/microphone.h"
#include "support/drain.h"

namespace vellora::audio {
namespace {

using namespace std::chrono_literals;
using testing_support::drain;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = HostError::Kind;

// Shortens the configuration tables below; every range the tests expect to be chosen uses this
// sample format.
constexpr SampleFormat F32 = SampleFormat::F32;

// What a scripted device's stream saw and holds; shared with the test.
struct StreamLog {
  // Holds the configuration passed to build_input_stream; it stays empty when building fails,
  // because the device returns before recording anything.
  std::optional<StreamConfig> built_with;
  // The data callback handed over by the code under test; tests call it directly to feed buffers
  // as a stream would. The stream's destructor resets it.
  DataCallback data;
  ErrorCallback error;
  // Set only by ScriptedStream's destructor, so a test can see exactly when the microphone let go
  // of its stream.
  bool dropped = false;
};

// Stands in for a built stream: play reports the scripted error or success, and destruction clears
// the shared log's callbacks and marks it dropped.
class ScriptedStream final : public InputStream {
 public:
  ScriptedStream(std::shared_ptr<StreamLog> log, std::optional<HostError> play_error)
      : log_(std::move(log)), play_error_(std::move(play_error)) {}
  ~ScriptedStream() override {
    log_->data = nullptr;  // a real stream lets go of its callbacks when it goes
    log_->error = nullptr;
    log_->dropped = true;
  }
  HostResult<void> play() override {
    // The scripted error is copied out, so every call to play fails the same way.
    if (play_error_) return std::unexpected(*play_error_);
    return {};
  }

 private:
  std::shared_ptr<StreamLog> log_;
  std::optional<HostError> play_error_;
};

// By default a named device whose only range is 32-bit float mono from 8 to 48 kHz, so
// direct_config finds {1, 16000}; each field can be replaced by an error to make exactly one step
// of opening fail.
struct DeviceScript {
  HostResult<std::string> name = std::string("Built-in Microphone");
  HostResult<std::vector<SupportedConfig>> configs = std::vector<SupportedConfig>{{1, 8000, 48000, F32}};
  HostResult<StreamConfig> default_config = StreamConfig{2, 48000};
  std::optional<HostError> build_error;
  std::optional<HostError> play_error;
};

class ScriptedDevice final : public Device {
 public:
  // The script is copied in, so changing the host's script afterwards does not affect devices
  // already handed out.
  ScriptedDevice(DeviceScript script, std::shared_ptr<StreamLog> log) : script_(std::move(script)), log_(std::move(log)) {}

  HostResult<std::string> name() const override { return script_.name; }
  HostResult<std::vector<SupportedConfig>> supported_input_configs() const override { return script_.configs; }
  HostResult<StreamConfig> default_input_config() const override { return script_.default_config; }
  HostResult<std::unique_ptr<InputStream>> build_input_stream(StreamConfig config, DataCallback data,
                                                              ErrorCallback error) const override {
    // On a build error the callbacks, taken by value, are destroyed when this returns and nothing
    // is logged.
    if (script_.build_error) return std::unexpected(*script_.build_error);
    log_->built_with = config;
    log_->data = std::move(data);
    log_->error = std::move(error);
    // Every stream a host builds writes into the one log, so a later build overwrites what an
    // earlier one recorded.
    return std::make_unique<ScriptedStream>(log_, script_.play_error);
  }

 private:
  DeviceScript script_;
  std::shared_ptr<StreamLog> log_;
};

// A host whose default device is `default_device` (none when empty) and whose
// device list is `devices`; every device built shares one stream log.
class ScriptedHost final : public Host {
 public:
  std::optional<DeviceScript> default_device = DeviceScript{};
  std::optional<HostError> default_device_error;  // the library could not say
  HostResult<std::vector<DeviceScript>> devices = std::vector<DeviceScript>{};
  std::shared_ptr<StreamLog> log = std::make_shared<StreamLog>();
  // Counts calls to input_devices; tests use it to show the list is read only when a name is
  // requested.
  int list_calls = 0;

  HostResult<std::unique_ptr<Device>> default_input_device() override {
    // An error wins over a scripted default device.
    if (default_device_error) return std::unexpected(*default_device_error);
    // Success holding a null pointer: the library answered that there is no default device, which
    // differs from the error path above.
    if (!default_device) return nullptr;
    return std::make_unique<ScriptedDevice>(*default_device, log);
  }
  HostResult<std::vector<std::unique_ptr<Device>>> input_devices() override {
    ++list_calls;
    if (!devices) return std::unexpected(devices.error());
    std::vector<std::unique_ptr<Device>> out;
    // All listed devices share the host's log, so whichever one is opened records into host.log.
    for (const auto& script : *devices) out.push_back(std::make_unique<ScriptedDevice>(script, log));
    return out;
  }
};

// The default script with only the name replaced.
DeviceScript named(std::string name) {
  DeviceScript script;
  script.name = std::move(name);
  return script;
}

// The rendered message of a Backend error is "A backend-specific error has occurred: " followed by
// this description, as the expected causes below show.
HostError backend(std::string description) { return {Kind::Backend, std::move(description)}; }

// direct_config returns 16 kHz on a float range holding 16000 inclusive, with one or two channels,
// preferring the fewest; otherwise it returns nothing.
TEST(DirectConfigTest, FloatRangeWithSixteenKilohertzAndFewestChannels) {
  struct Case {
    const char* what;
    std::vector<SupportedConfig> configs;
    std::optional<StreamConfig> chosen;
  };
  const Case cases[] = {
      {"mono beats an equal stereo range", {{2, 8000, 48000, F32}, {1, 8000, 48000, F32}}, StreamConfig{1, 16000}},
      {"stereo when nothing else fits", {{2, 8000, 48000, F32}, {1, 22050, 48000, F32}}, StreamConfig{2, 16000}},
      {"44.1 to 48 kHz is no candidate", {{2, 44100, 48000, F32}}, std::nullopt},
      {"bounds are inclusive", {{2, 16000, 16000, F32}}, StreamConfig{2, 16000}},
      {"just above", {{1, 16001, 48000, F32}}, std::nullopt},
      {"just below", {{1, 8000, 15999, F32}}, std::nullopt},
      {"only 32-bit float", {{1, 8000, 48000, SampleFormat::I16}, {1, 8000, 48000, SampleFormat::I32}}, std::nullopt},
      {"at most two channels", {{4, 8000, 48000, F32}}, std::nullopt},
      {"no channels is no candidate", {{0, 8000, 48000, F32}, {2, 8000, 48000, F32}}, StreamConfig{2, 16000}},
      {"nothing supported", {}, std::nullopt},
  };
  // Comparing optionals also checks the no-candidate cases against std::nullopt.
  for (const auto& c : cases) EXPECT_EQ(direct_config(c.configs), c.chosen) << c.what;
}

TEST(OpenTest, DeviceWithASixteenKilohertzFloatRangeIsOpenedThereWithoutResampling) {
  ScriptedHost host;
  // 8 to 96 kHz contains 16000, so the stream is built at {2, 16000} and the data needs no
  // resampling.
  host.default_device->configs = std::vector<SupportedConfig>{{2, 8000, 96000, F32}};
  auto [tx, rx] = channel::unbounded<Block>();
  auto mic = open(host, std::nullopt, std::move(tx));
  ASSERT_TRUE(mic) << mic.error().long_form();
  EXPECT_EQ(mic->name(), "Built-in Microphone");
  EXPECT_EQ(mic->sample_rate(), 16000u);
  EXPECT_EQ(host.log->built_with, (StreamConfig{2, 16000}));
  EXPECT_EQ(host.list_calls, 0);  // no name asked for: the list is not read

  // 1600 stereo frames make exactly one block; frame i holds i and i + 1, whose mean is i + 0.5,
  // so frame 0 gives 0.5 and frame 1599 gives 1599.5.
  std::vector<float> stereo;
  for (int i = 0; i < 1600; ++i) {
    stereo.push_back(static_cast<float>(i));
    stereo.push_back(static_cast<float>(i) + 1.0f);
  }
  // Runs the callback on the test thread, so the block is already in the channel when drain reads
  // it.
  host.log->data(stereo);
  const auto blocks = drain(rx);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_FLOAT_EQ(blocks[0][0], 0.5f);
  EXPECT_FLOAT_EQ(blocks[0][1599], 1599.5f);
}

TEST(OpenTest, WithoutACandidateTheDefaultConfigurationIsUsedAndResampled) {
  struct Case {
    StreamConfig default_config;
    std::size_t frames_per_buffer;
    std::size_t blocks_after_ten_buffers;
  };
  // Each buffer comes to 1600 samples after resampling: 4800 × 16000 / 48000 = 1600 and 800 ×
  // 16000 / 8000 = 1600, so ten buffers give ten full blocks.
  const Case cases[] = {
      {{2, 48000}, 4800, 10},  // 100 ms at 48 kHz: resampled to one block each
      {{1, 16000}, 1600, 10},  // the default already runs at 16 kHz: passed on as it is
      {{1, 8000}, 800, 10},    // upsampled
  };
  for (const auto& c : cases) {
    ScriptedHost host;
    // The stereo range stops short of 16 kHz and the mono range is 16-bit integer, so no candidate
    // exists and the default configuration must be used.
    host.default_device->configs = std::vector<SupportedConfig>{{2, 44100, 48000, F32}, {1, 8000, 48000, SampleFormat::I16}};
    host.default_device->default_config = c.default_config;
    auto [tx, rx] = channel::unbounded<Block>();
    auto mic = open(host, std::nullopt, std::move(tx));
    ASSERT_TRUE(mic) << mic.error().long_form();
    EXPECT_EQ(host.log->built_with, c.default_config);
    EXPECT_EQ(mic->sample_rate(), 16000u);

    // Interleaved samples: frames times the channel count.
    const std::vector<float> buffer(c.frames_per_buffer * c.default_config.channels, 0.25f);
    for (int i = 0; i < 10; ++i) host.log->data(buffer);
    const auto blocks = drain(rx);
    EXPECT_EQ(blocks.size(), c.blocks_after_ten_buffers) << c.default_config.sample_rate;
    for (const auto& block : blocks) {
      ASSERT_EQ(block.size(), kBlockSamples);
      // A constant input stays 0.25 through mixing and interpolation, so the block's last sample
      // shows nothing was padded with zeros.
      EXPECT_FLOAT_EQ(block.back(), 0.25f);
    }
  }
}

TEST(OpenTest, ARequestedNameIsMatchedCaseInsensitivelyInListOrder) {
  struct Case {
    std::string requested;
    std::string opened;
    bool warned = false;
  };
  const Case cases[] = {
      {"usb", "USB Audio CODEC"},              // the first of two that contain it
      {"mikrofon", "Ünlü Mikrofon"},           // likewise
      {"ÜNLÜ MIK", "Ünlü Mikrofon"},           // beyond ASCII
      {"ÜNLÜ MİK", "Default Device", true},    // full Unicode lower-casing: "İ" is not plain "i"
      {"", "Built-in Microphone"},              // an empty request matches the first device with a name
  };
  for (const auto& c : cases) {
    ScriptedHost host;
    // A distinct default name makes a fallback visible in mic->name().
    host.default_device = named("Default Device");
    DeviceScript nameless;
    // The first listed device cannot report its name; it is skipped, even for the empty request,
    // which otherwise matches any name.
    nameless.name = std::unexpected(backend("no name"));
    host.devices = std::vector<DeviceScript>{nameless, named("Built-in Microphone"), named("USB Audio CODEC"),
                                             named("Ünlü Mikrofon"), named("USB Mikrofon")};
    auto [tx, rx] = channel::unbounded<Block>();
    ::testing::internal::CaptureStderr();
    auto mic = open(host, c.requested, std::move(tx));
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    // A warning is expected only when no listed name matches and the default is opened instead.
    EXPECT_EQ(!warnings.empty(), c.warned) << c.requested;
    ASSERT_TRUE(mic) << mic.error().long_form();
    EXPECT_EQ(mic->name(), c.opened) << c.requested;
  }
}

TEST(OpenTest, AnUnknownNameWarnsOnceAndOpensTheDefaultDevice) {
  ScriptedHost host;
  host.default_device = named("Default Device");
  host.devices = std::vector<DeviceScript>{named("Built-in Microphone"), named("USB Audio CODEC")};
  auto [tx, rx] = channel::unbounded<Block>();
  ::testing::internal::CaptureStderr();
  // Neither listed name contains the request, so exactly one warning line is printed before the
  // default device is opened.
  auto mic = open(host, "Stüdyo MİK", std::move(tx));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[audio] 'Stüdyo MİK' bulunamadı, varsayılan kullanılıyor\n");
  ASSERT_TRUE(mic) << mic.error().long_form();
  EXPECT_EQ(mic->name(), "Default Device");
}

// Each failing step gives its own message with the library's error as the
// cause, and the sender is dropped with the failed attempt.
TEST(OpenTest, EachFailingStepGivesItsMessageAndCause) {
  // Each case mutates a fresh host so that one step of opening fails.
  struct Case {
    const char* what;
    std::function<void(ScriptedHost&)> script;
    std::optional<std::string> requested;
    std::vector<std::string> expected;  // message, then causes
  };
  // A missing default device fails the open even though "usb" would match a listed device, and it
  // carries no cause since the library reported no error.
  const std::vector<Case> cases = {
      {"no default device, even with a name", [](ScriptedHost& h) { h.default_device.reset(); }, "usb",
       {"giriş cihazı bulunamadı (mikrofon izinleri?)"}},
      {"no answer on the default device",
       [](ScriptedHost& h) { h.default_device_error = backend("the capture library did not answer within 5 s"); },
       std::nullopt,
       {"giriş cihazı bulunamadı (mikrofon izinleri?)",
        "A backend-specific error has occurred: the capture library did not answer within 5 s"}},
      {"device list",
       [](ScriptedHost& h) { h.devices = std::unexpected(backend("snd_device_name_hint failed")); }, "usb",
       {"cihaz listesi alınamadı", "A backend-specific error has occurred: snd_device_name_hint failed"}},
      {"device name", [](ScriptedHost& h) { h.default_device->name = std::unexpected(backend("gone")); }, std::nullopt,
       {"cihaz adı okunamadı", "A backend-specific error has occurred: gone"}},
      {"supported configurations",
       [](ScriptedHost& h) { h.default_device->configs = std::unexpected(HostError{Kind::InvalidArgument, {}}); },
       std::nullopt,
       {"cihaz yapılandırması alınamadı",
        "Invalid argument passed to the backend. For example, this happens when trying to read capture capabilities "
        "when the device does not support it."}},
      {"default configuration",
       [](ScriptedHost& h) {
         // An empty range list leaves direct_config without a candidate, so opening falls through
         // to the default configuration, which then fails.
         h.default_device->configs = std::vector<SupportedConfig>{};
         h.default_device->default_config = std::unexpected(HostError{Kind::StreamTypeNotSupported, {}});
       },
       std::nullopt,
       {"varsayılan yapılandırma yok", "The requested stream type is not supported by the device."}},
      {"building, refused configuration",
       [](ScriptedHost& h) { h.default_device->build_error = HostError{Kind::ConfigNotSupported, {}}; }, std::nullopt,
       {"giriş akışı açılamadı", "The requested stream configuration is not supported by the device."}},
      {"building, missing capability",
       [](ScriptedHost& h) { h.default_device->build_error = HostError{Kind::CapabilityMissing, {}}; }, std::nullopt,
       {"giriş akışı açılamadı", "The requested device does not support this capability (invalid argument)"}},
      {"building, stream numbers exhausted",
       [](ScriptedHost& h) { h.default_device->build_error = HostError{Kind::StreamIdOverflow, {}}; }, std::nullopt,
       {"giriş akışı açılamadı", "Adding a new stream ID would cause an overflow"}},
      {"starting",
       [](ScriptedHost& h) { h.default_device->play_error = HostError{Kind::DeviceGone, {}}; }, std::nullopt,
       {"akış başlatılamadı", "The requested device is no longer available. For example, it has been unplugged."}},
  };
  for (const auto& c : cases) {
    ScriptedHost host;
    host.devices = std::vector<DeviceScript>{named("USB Audio CODEC")};
    // Applied after the list is set, so a case can replace the list with an error.
    c.script(host);
    auto [tx, rx] = channel::unbounded<Block>();
    auto mic = open(host, c.requested, std::move(tx));
    ASSERT_FALSE(mic) << c.what;
    std::vector<std::string> got{mic.error().message()};
    got.insert(got.end(), mic.error().causes().begin(), mic.error().causes().end());
    EXPECT_EQ(got, c.expected) << c.what;
    // Closed rather than Timeout: once open fails, the sender it was given no longer exists.
    EXPECT_EQ(rx.recv_timeout(0ms), std::unexpected(channel::RecvError::Closed)) << c.what << ": sender kept";
  }
}

TEST(OpenTest, StreamErrorsArePrintedAndCaptureGoesOn) {
  ScriptedHost host;
  auto [tx, rx] = channel::unbounded<Block>();
  auto mic = open(host, std::nullopt, std::move(tx));
  ASSERT_TRUE(mic) << mic.error().long_form();
  ::testing::internal::CaptureStderr();
  // Both stream errors are printed with the "[audio] akış hatası: " prefix, one line each, and
  // neither ends the capture.
  host.log->error(HostError{Kind::DeviceGone, {}});
  host.log->error(backend("poll failed"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[audio] akış hatası: The requested device is no longer available. For example, it has been unplugged.\n"
            "[audio] akış hatası: A backend-specific error has occurred: poll failed\n");
  // The microphone stays open; the channel stays open with it.
  EXPECT_EQ(rx.recv_timeout(0ms), std::unexpected(channel::RecvError::Timeout));
}

// Moving a Microphone must not stop its stream; only destroying the last owner releases the stream
// and, with its callbacks, the sender.
TEST(OpenTest, DroppingTheMicrophoneReleasesTheStreamAndTheSender) {
  ScriptedHost host;
  auto [tx, rx] = channel::unbounded<Block>();
  auto opened = open(host, std::nullopt, std::move(tx));
  ASSERT_TRUE(opened) << opened.error().long_form();
  {
    Microphone moved = std::move(*opened);  // moving keeps the stream running
    EXPECT_FALSE(host.log->dropped);
    // The default script opens mono at 16 kHz, so 2000 samples send one block of 1600 and leave
    // 400 pending, which are lost with the drop.
    host.log->data(std::vector<float>(2000, 0.5f));
  }
  // Leaving the scope destroyed the moved-to microphone; the moved-from one in `opened` no longer
  // owns the stream.
  EXPECT_TRUE(host.log->dropped);
  // The block sent before the drop is still delivered, then the channel closes.
  ASSERT_EQ(drain(rx).size(), 1u);
  // A Timeout here instead of Closed would mean the sender outlived the microphone.
  EXPECT_EQ(rx.recv_timeout(1s), std::unexpected(channel::RecvError::Closed));
}

}  // namespace
}  // namespace vellora::audio
