// The capture library on a machine without a sound server: PortAudio,
// through ALSA's cards or JACK.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "audio/host.h"
#include "audio/stderr_filter.h"

namespace vellora::audio {
namespace {

void silent_alsa_handler(const char*, int, const char*, int, const char*, ...) {}
void silent_jack_handler(const char*) {}

// ALSA and JACK report every device they fail to find while PortAudio looks
// around; nothing else in the program uses them, so they stay quiet for good.
void silence_library_logs() {
  filter_library_chatter();
  static std::once_flag once;
  std::call_once(once, [] {
    snd_lib_error_set_handler(silent_alsa_handler);
    // JACK is PortAudio's dependency, not ours: reach it only when loaded.
    using SetHandler = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
      if (auto set = reinterpret_cast<SetHandler>(::dlsym(RTLD_DEFAULT, name))) set(silent_jack_handler);
    }
  });
}

// PortAudio's own state is not thread-safe: every call outside the audio
// callback holds this lock.
std::mutex& library_mutex() {
  static std::mutex mutex;
  return mutex;
}

class LibraryCall {
 public:
  LibraryCall() : lock_(library_mutex()) {}

 private:
  std::lock_guard<std::mutex> lock_;
};

std::string pa_text(PaError code) {
  if (code == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info != nullptr && info->errorText != nullptr && info->errorText[0] != '\0') return info->errorText;
  }
  const char* text = Pa_GetErrorText(code);
  return text != nullptr ? text : fmt::format("PortAudio error {}", static_cast<int>(code));
}

HostError backend(PaError code) { return {HostError::Kind::Backend, pa_text(code)}; }

bool device_gone(PaError code) { return code == paInvalidDevice || code == paDeviceUnavailable; }

// Errors of opening a stream, by what they say about the request.
HostError build_error(PaError code) {
  switch (code) {
    case paInvalidDevice:
    case paDeviceUnavailable:
      return {HostError::Kind::DeviceGone, {}};
    case paInvalidChannelCount:
    case paInvalidSampleRate:
    case paSampleFormatNotSupported:
      return {HostError::Kind::ConfigNotSupported, {}};
    case paBadIODeviceCombination:
    case paInvalidFlag:
    case paIncompatibleHostApiSpecificStreamInfo:
    case paIncompatibleStreamHostApi:
    case paCanNotReadFromAnOutputOnlyStream:
    case paNullCallback:
      return {HostError::Kind::CapabilityMissing, {}};
    default:
      return backend(code);
  }
}

// PortAudio initialised for as long as a host, device or stream needs it.
class Library {
 public:
  Library() {
    silence_library_logs();
    LibraryCall call;
    init_error_ = Pa_Initialize();
  }
  ~Library() {
    if (init_error_ != paNoError) return;
    LibraryCall call;
    Pa_Terminate();
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool ok() const { return init_error_ == paNoError; }
  PaError init_error() const { return init_error_; }

 private:
  PaError init_error_ = paNoError;
};

// The callbacks live apart from the stream object so that their address,
// handed to PortAudio, stays fixed.
struct Callbacks {
  DataCallback data;
  ErrorCallback error;
  int channels = 1;
  std::atomic<bool> stopping{false};
};

int on_audio(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
             void* user) {
  auto* callbacks = static_cast<Callbacks*>(user);
  if (input != nullptr) {
    callbacks->data(std::span<const float>(static_cast<const float*>(input), frames * callbacks->channels));
  }
  return paContinue;
}

// PortAudio ends a stream on its own only when the device fails (unplugged,
// sound server gone); our own stop sets `stopping` first.
void on_finished(void* user) {
  auto* callbacks = static_cast<Callbacks*>(user);
  if (!callbacks->stopping.load()) callbacks->error(HostError{HostError::Kind::DeviceGone, {}});
}

class PaInputStream final : public InputStream {
 public:
  PaInputStream(std::shared_ptr<Library> library, PaStream* stream, std::unique_ptr<Callbacks> callbacks)
      : library_(std::move(library)), stream_(stream), callbacks_(std::move(callbacks)) {}

  ~PaInputStream() override {
    {
      LibraryCall call;
      callbacks_->stopping.store(true);
      // Aborting never waits for data; stopping would wait for the device,
      // which a silent source may never deliver.
      Pa_AbortStream(stream_);
      Pa_CloseStream(stream_);
    }
    callbacks_.reset();  // the data callback, and with it the channel's sender
    library_.reset();
  }

  HostResult<void> play() override {
    LibraryCall call;
    const PaError code = Pa_StartStream(stream_);
    if (code == paNoError) return {};
    if (device_gone(code)) return std::unexpected(HostError{HostError::Kind::DeviceGone, {}});
    return std::unexpected(backend(code));
  }

 private:
  std::shared_ptr<Library> library_;
  PaStream* stream_;
  std::unique_ptr<Callbacks> callbacks_;
};

// Rates asked about one by one, since PortAudio knows no ranges. Runs of
// accepted rates become one range.
constexpr std::uint32_t kProbeRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000};

class PaDevice final : public Device {
 public:
  PaDevice(std::shared_ptr<Library> library, PaDeviceIndex index) : library_(std::move(library)), index_(index) {}

  HostResult<std::string> name() const override {
    LibraryCall call;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (info == nullptr || info->name == nullptr) {
      return std::unexpected(HostError{HostError::Kind::Backend, fmt::format("no information on device {}", index_)});
    }
    return std::string(info->name);
  }

  // PortAudio converts whatever the device delivers into 32-bit float, so
  // float is the one format worth asking about; more than two channels are
  // never used, so only one and two are probed.
  HostResult<std::vector<SupportedConfig>> supported_input_configs() const override {
    LibraryCall call;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (info == nullptr) return std::unexpected(HostError{HostError::Kind::DeviceGone, {}});
    std::vector<SupportedConfig> configs;
    for (int channels = 1; channels <= std::min(info->maxInputChannels, 2); ++channels) {
      const PaStreamParameters params{index_, channels, paFloat32, info->defaultLowInputLatency, nullptr};
      std::optional<SupportedConfig> run;
      for (std::uint32_t rate : kProbeRates) {
        const PaError code = Pa_IsFormatSupported(&params, nullptr, rate);
        if (code == paFormatIsSupported) {
          if (!run) run = SupportedConfig{static_cast<std::uint16_t>(channels), rate, rate, SampleFormat::F32};
          run->max_rate = rate;
          continue;
        }
        if (device_gone(code)) return std::unexpected(HostError{HostError::Kind::DeviceGone, {}});
        if (code == paBadIODeviceCombination || code == paInvalidFlag) {
          return std::unexpected(HostError{HostError::Kind::InvalidArgument, {}});
        }
        if (code != paInvalidSampleRate && code != paInvalidChannelCount && code != paSampleFormatNotSupported) {
          return std::unexpected(backend(code));
        }
        if (run) configs.push_back(*std::exchange(run, std::nullopt));
      }
      if (run) configs.push_back(*run);
    }
    return configs;
  }

  HostResult<StreamConfig> default_input_config() const override {
    LibraryCall call;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (info == nullptr) return std::unexpected(HostError{HostError::Kind::DeviceGone, {}});
    const long rate = std::lround(info->defaultSampleRate);
    if (info->maxInputChannels <= 0 || rate <= 0) {
      return std::unexpected(HostError{HostError::Kind::StreamTypeNotSupported, {}});
    }
    return StreamConfig{static_cast<std::uint16_t>(std::min(info->maxInputChannels, 0xFFFF)),
                        static_cast<std::uint32_t>(rate)};
  }

  HostResult<std::unique_ptr<InputStream>> build_input_stream(StreamConfig config, DataCallback data,
                                                              ErrorCallback error) const override {
    auto callbacks = std::make_unique<Callbacks>();
    callbacks->data = std::move(data);
    callbacks->error = std::move(error);
    callbacks->channels = config.channels;

    LibraryCall call;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (info == nullptr) return std::unexpected(HostError{HostError::Kind::DeviceGone, {}});
    const PaStreamParameters params{index_, config.channels, paFloat32, info->defaultLowInputLatency, nullptr};
    PaStream* stream = nullptr;
    const PaError code = Pa_OpenStream(&stream, &params, nullptr, config.sample_rate, paFramesPerBufferUnspecified,
                                       paNoFlag, on_audio, callbacks.get());
    if (code != paNoError) return std::unexpected(build_error(code));
    Pa_SetStreamFinishedCallback(stream, on_finished);
    return std::make_unique<PaInputStream>(library_, stream, std::move(callbacks));
  }

 private:
  std::shared_ptr<Library> library_;
  PaDeviceIndex index_;
};

class PaHost final : public Host {
 public:
  PaHost() : library_(std::make_shared<Library>()) {}

  std::unique_ptr<Device> default_input_device() override {
    if (!library_->ok()) return nullptr;
    PaDeviceIndex index;
    {
      LibraryCall call;
      index = Pa_GetDefaultInputDevice();
      if (index == paNoDevice) return nullptr;
      const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
      if (info == nullptr || info->maxInputChannels <= 0) return nullptr;
    }
    return std::make_unique<PaDevice>(library_, index);
  }

  HostResult<std::vector<std::unique_ptr<Device>>> input_devices() override {
    if (!library_->ok()) return std::unexpected(backend(library_->init_error()));
    std::vector<PaDeviceIndex> inputs;
    {
      LibraryCall call;
      const PaDeviceIndex count = Pa_GetDeviceCount();
      if (count < 0) return std::unexpected(backend(count));
      for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info != nullptr && info->maxInputChannels > 0) inputs.push_back(i);
      }
    }
    std::vector<std::unique_ptr<Device>> devices;
    for (PaDeviceIndex i : inputs) devices.push_back(std::make_unique<PaDevice>(library_, i));
    return devices;
  }

 private:
  std::shared_ptr<Library> library_;
};

}  // namespace

std::unique_ptr<Host> portaudio_host() { return std::make_unique<PaHost>(); }

std::optional<bool> default_capture_device_opens() {
  silence_library_logs();
  // Behind a PortAudio call in progress (an initialisation or termination
  // can take a slow sound server's time) this answer would wait too.
  std::unique_lock lock(library_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  snd_pcm_t* pcm = nullptr;
  const int rc = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (rc == 0) snd_pcm_close(pcm);
  // A device held by another program is still there.
  return rc == 0 || rc == -EBUSY;
}

}  // namespace vellora::audio
