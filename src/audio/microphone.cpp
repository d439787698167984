/*
 * Turns the buffers an input stream delivers into 16 kHz mono blocks and opens the device that
 * feeds them. open() prefers a 16 kHz float configuration that needs no conversion, and otherwise
 * uses the device's default one. A Capture inside the stream's data callback mixes, resamples and
 * buffers on the audio thread, and it owns the sender.
 */
#include "audio/microphone.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "core/text.h"

namespace vellora::audio {
namespace {

// Frames are consecutive runs of `channels` samples: 5 samples in 2 channels give (a+b)/2, (c+d)/2
// and e/1.
void mix_into(std::span<const float> samples, std::uint16_t channels, std::vector<float>& out) {
  out.clear();
  for (std::size_t start = 0; start < samples.size(); start += channels) {
    const std::size_t len = std::min<std::size_t>(channels, samples.size() - start);
    float sum = 0.0f;
    for (std::size_t c = 0; c < len; ++c) sum += samples[start + c];
    out.push_back(sum / static_cast<float>(len));
  }
}

void resample_into(std::span<const float> in, std::uint32_t rate, std::vector<float>& out) {
  out.clear();
  const std::size_t n = in.size();
  if (n == 0 || rate == 0) return;
  // Example: 480 samples at 48 kHz give r = 1/3 and floor(160) = 160 outputs, with output i
  // interpolated between the inputs around x = 3i.
  const float r = static_cast<float>(kSampleRate) / static_cast<float>(rate);
  const auto length = static_cast<std::size_t>(std::floor(r * static_cast<float>(n)));
  out.resize(length);
  for (std::size_t i = 0; i < length; ++i) {
    const float x = static_cast<float>(i) / r;
    // Rounding of x near the end of a long buffer must not read past it.
    const std::size_t k = std::min(static_cast<std::size_t>(std::floor(x)), n - 1);
    const std::size_t k1 = std::min(k + 1, n - 1);
    const float t = x - static_cast<float>(k);
    out[i] = (1.0f - t) * in[k] + t * in[k1];
  }
}

}  // namespace

std::vector<float> to_mono(std::span<const float> samples, std::uint16_t channels) {
  // One channel needs no mixing, and 0 is treated the same way, so the input is copied as it is.
  if (channels <= 1) return {samples.begin(), samples.end()};
  std::vector<float> out;
  out.reserve(samples.size() / channels + 1);
  mix_into(samples, channels, out);
  return out;
}

std::vector<float> resample(std::span<const float> samples, std::uint32_t rate) {
  std::vector<float> out;
  resample_into(samples, rate, out);
  return out;
}

Capture::Capture(BlockSender sender, std::uint32_t device_rate, std::uint16_t channels, bool resampling)
    : sender_(std::move(sender)), device_rate_(device_rate), channels_(channels), resampling_(resampling) {
  // Room for a block plus the remainder of a buffer, so appends on the audio thread usually need
  // no allocation.
  pending_.reserve(2 * kBlockSamples);
}

void Capture::on_data(std::span<const float> samples) {
  std::span<const float> mono = samples;
  if (channels_ >= 2) {
    mix_into(samples, channels_, mono_);
    mono = mono_;
  }
  // A direct configuration already runs at 16 kHz; only a default configuration at another rate
  // sets `resampling`.
  if (resampling_ && !mono.empty() && device_rate_ != kSampleRate) {
    resample_into(mono, device_rate_, resampled_);
    mono = resampled_;
  }
  pending_.insert(pending_.end(), mono.begin(), mono.end());

  std::size_t sent = 0;
  // Example: 48 kHz stereo buffers of 960 samples become 160 samples each, so the tenth buffer
  // fills the first block.
  while (pending_.size() - sent >= kBlockSamples) {
    const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(sent);
    // A receiver that is gone just means nobody listens any more.
    sender_.send(Block(first, first + kBlockSamples));
    sent += kBlockSamples;
  }
  // Sent samples are removed once, after the loop, so the leftover (fewer than 1600) shifts to the
  // front only once per buffer.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent));
}

std::optional<StreamConfig> direct_config(std::span<const SupportedConfig> configs) {
  const SupportedConfig* best = nullptr;
  for (const auto& config : configs) {
    // A configuration without channels could never deliver a sample.
    const bool candidate = config.format == SampleFormat::F32 && config.channels >= 1 && config.channels <= 2 &&
                           config.min_rate <= kSampleRate && config.max_rate >= kSampleRate;
    // The strict comparison keeps the first of several configurations with the same channel count,
    // and mono wins over stereo.
    if (candidate && (best == nullptr || config.channels < best->channels)) best = &config;
  }
  if (best == nullptr) return std::nullopt;
  return StreamConfig{best->channels, kSampleRate};
}

Microphone::Microphone(std::unique_ptr<InputStream> stream, std::string name)
    : stream_(std::move(stream)), name_(std::move(name)) {}

Result<Microphone> open(Host& host, std::optional<std::string_view> requested, BlockSender sender) {
  constexpr const char* kNoDevice = "giriş cihazı bulunamadı (mikrofon izinleri?)";
  // The default device is looked up even when a name is requested, so a host without one fails
  // before the list is read.
  auto found = host.default_input_device();
  // A library that could not say (one that does not answer) names why.
  if (!found) return fail(Error(kNoDevice).caused_by(found.error().text()));
  std::unique_ptr<Device> device = std::move(*found);
  if (!device) return fail(kNoDevice);

  if (requested) {
    auto devices = host.input_devices();
    if (!devices) return fail(Error("cihaz listesi alınamadı").caused_by(devices.error().text()));
    const std::string wanted = text::to_lower(*requested);
    // Devices whose name cannot be read never match; the first name that contains the lower-cased
    // request wins.
    auto match = std::find_if(devices->begin(), devices->end(), [&](const std::unique_ptr<Device>& candidate) {
      auto name = candidate->name();
      return name && text::to_lower(*name).find(wanted) != std::string::npos;
    });
    if (match != devices->end()) {
      device = std::move(*match);
    } else {
      fmt::print(stderr, "[audio] '{}' bulunamadı, varsayılan kullanılıyor\n", *requested);
    }
  }

  auto name = device->name();
  if (!name) return fail(Error("cihaz adı okunamadı").caused_by(name.error().text()));

  auto configs = device->supported_input_configs();
  if (!configs) return fail(Error("cihaz yapılandırması alınamadı").caused_by(configs.error().text()));

  std::optional<StreamConfig> config = direct_config(*configs);
  bool resampling = false;
  if (!config) {
    auto fallback = device->default_input_config();
    if (!fallback) return fail(Error("varsayılan yapılandırma yok").caused_by(fallback.error().text()));
    config = *fallback;
    resampling = config->sample_rate != kSampleRate;
  }

  // The sender moves into the Capture held by this callback. If building or starting the stream
  // fails, the callback is destroyed, and the sender with it.
  auto on_data = [capture = Capture(std::move(sender), config->sample_rate, config->channels, resampling)](
                     std::span<const float> samples) mutable { capture.on_data(samples); };
  auto on_error = [](const HostError& error) { fmt::print(stderr, "[audio] akış hatası: {}\n", error.text()); };
  auto stream = device->build_input_stream(*config, std::move(on_data), std::move(on_error));
  if (!stream) return fail(Error("giriş akışı açılamadı").caused_by(stream.error().text()));

  if (auto started = (*stream)->play(); !started) {
    return fail(Error("akış başlatılamadı").caused_by(started.error().text()));
  }
  return Microphone(std::move(*stream), std::move(*name));
}

Result<Microphone> open(std::optional<std::string_view> device, BlockSender sender) {
  // The host is destroyed when this returns; the microphone keeps only the stream and the device's
  // name.
  auto host = default_host();
  return open(*host, device, std::move(sender));
}

}  // namespace vellora::audio
