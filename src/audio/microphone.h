// The microphone: opens an input device and delivers its sound as blocks of
// exactly 1600 samples of 16 kHz mono 32-bit float audio (100 ms each) into
// the caller's channel.
//
//   auto [tx, rx] = channel::unbounded<audio::Block>();
//   auto mic = audio::open(std::nullopt, std::move(tx));   // default device
//   if (!mic) ...                                          // mic.error(): "giriş akışı açılamadı: …"
//   while (auto block = rx.recv_timeout(100ms)) pipeline.push_block(*block);
//   // dropping `mic` stops capture; the channel then reports Closed
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/host.h"
#include "core/channel.h"
#include "core/error.h"

namespace vellora::audio {

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::size_t kBlockSamples = 1600;

using Block = std::vector<float>;
using BlockSender = channel::Sender<Block>;

// Mean of each frame of `channels` interleaved samples; a short last frame
// averages what it has. With 0 or 1 channel the samples come back unchanged.
std::vector<float> to_mono(std::span<const float> samples, std::uint16_t channels);

// Linear resampling of one buffer from `rate` to 16 kHz, in 32-bit float,
// without any state carried between buffers: the fraction of an output
// sample at the end of a buffer is dropped, and the last input sample is
// held as its own right-hand neighbour. A rate of 0 gives nothing.
std::vector<float> resample(std::span<const float> samples, std::uint32_t rate);

// The stream's data callback: mixes each buffer to mono, resamples it when
// the device runs at another rate, and sends every full 1600-sample block.
// Never waits; a block the receiver can no longer take is dropped.
class Capture {
 public:
  Capture(BlockSender sender, std::uint32_t device_rate, std::uint16_t channels, bool resampling);

  void on_data(std::span<const float> samples);

  // Converted samples not yet sent (always fewer than 1600 after on_data).
  std::size_t pending_samples() const { return pending_.size(); }

 private:
  BlockSender sender_;
  std::vector<float> pending_;
  std::uint32_t device_rate_;
  std::uint16_t channels_;
  bool resampling_;
  // Reused between buffers so the audio thread does not allocate for them.
  std::vector<float> mono_;
  std::vector<float> resampled_;
};

// The configuration a device is opened with when one of its supported
// configurations allows 32-bit float at 16 kHz with at most 2 channels: the
// one with the fewest channels (the first of equals), at 16 kHz.
std::optional<StreamConfig> direct_config(std::span<const SupportedConfig> configs);

// An open input stream. Dropping it stops capture and releases the callback,
// and with it the sending end of the channel.
class Microphone {
 public:
  Microphone(std::unique_ptr<InputStream> stream, std::string name);
  Microphone(Microphone&&) noexcept = default;
  Microphone& operator=(Microphone&&) noexcept = default;

  const std::string& name() const { return name_; }
  // The rate of the delivered blocks: always 16000.
  std::uint32_t sample_rate() const { return sample_rate_; }

 private:
  std::unique_ptr<InputStream> stream_;
  std::string name_;
  std::uint32_t sample_rate_ = kSampleRate;
};

// Opens the default input device, or the first input device whose name
// contains `device` (case-insensitive); an unknown name falls back to the
// default device with a warning on standard error. The sender is moved into
// the stream's callback; when opening fails it is dropped.
Result<Microphone> open(std::optional<std::string_view> device, BlockSender sender);
// The same on a given capture library.
Result<Microphone> open(Host& host, std::optional<std::string_view> device, BlockSender sender);

}  // namespace vellora::audio

namespace vellora {
// The package is linked as the library `vellora_audio`; callers may name it so.
namespace vellora_audio = audio;
}  // namespace vellora
