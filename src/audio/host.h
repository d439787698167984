// The audio-capture library as the microphone code sees it: a host with a
// default input device and a device list, devices with their supported and
// default input configurations, and input streams that deliver interleaved
// 32-bit float samples to a data callback and report failures to an error
// callback.
//
// `default_host()` is the sound server's own client library (libpulse) when a
// server answers, PortAudio otherwise. Tests drive the microphone code with
// hosts of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vellora::audio {

enum class SampleFormat { I8, I16, I24, I32, U8, F32 };

// A range of rates a device accepts for one channel count and sample format.
struct SupportedConfig {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  SampleFormat format = SampleFormat::F32;

  bool operator==(const SupportedConfig&) const = default;
};

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;

  bool operator==(const StreamConfig&) const = default;
};

// A failure inside the capture library. `text()` is the cause shown under
// the microphone's own messages and in the stream-error line.
struct HostError {
  enum class Kind {
    DeviceGone,              // unplugged, or otherwise no longer there
    InvalidArgument,         // capabilities cannot be read from this device
    StreamTypeNotSupported,  // no default configuration for input
    ConfigNotSupported,      // the device refused the stream configuration
    CapabilityMissing,       // the device cannot do what the stream needs
    StreamIdOverflow,        // no stream number left
    Backend,                 // anything else; `description` says what
  };

  Kind kind = Kind::Backend;
  std::string description;  // the audio service's own words, for Backend

  std::string text() const;
  bool operator==(const HostError&) const = default;
};

template <class T>
using HostResult = std::expected<T, HostError>;

// Receives each buffer of interleaved samples, on the audio thread.
using DataCallback = std::function<void(std::span<const float>)>;
// Receives failures of a running stream, on the audio thread.
using ErrorCallback = std::function<void(const HostError&)>;

class InputStream {
 public:
  virtual ~InputStream() = default;  // stops capture and releases both callbacks
  virtual HostResult<void> play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual HostResult<std::string> name() const = 0;
  virtual HostResult<std::vector<SupportedConfig>> supported_input_configs() const = 0;
  virtual HostResult<StreamConfig> default_input_config() const = 0;
  // Always 32-bit float samples and the library's default buffer size.
  virtual HostResult<std::unique_ptr<InputStream>> build_input_stream(StreamConfig config, DataCallback data,
                                                                      ErrorCallback error) const = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // Null when there is none; an error when the library failed to say.
  virtual HostResult<std::unique_ptr<Device>> default_input_device() = 0;
  virtual HostResult<std::vector<std::unique_ptr<Device>>> input_devices() = 0;
};

// The platform's capture library: the sound server (PulseAudio, or
// PipeWire's PulseAudio service) when one is running; PortAudio, which
// reaches ALSA's cards and JACK, on a machine without one. A server that
// accepts the connection but does not answer within a few seconds gives a
// host without devices (PortAudio would wait for it for ever).
std::unique_ptr<Host> default_host();

// PortAudio, whatever sound server there is. Its calls run on the capture
// library's own thread (library_calls.h); one that does not answer within
// 5 s fails with a backend error that says so, and so does every later one
// while that call is still inside the library.
std::unique_ptr<Host> portaudio_host();

// Whether ALSA's default capture device, which PortAudio offers as its
// default input, opens (without blocking; a busy device counts as there).
// No answer while another call is inside the capture library, or when this
// one has not come back within `bound`.
std::optional<bool> default_capture_device_opens(std::chrono::milliseconds bound);

}  // namespace vellora::audio
