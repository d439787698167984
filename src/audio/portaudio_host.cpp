// The capture library on a machine without a sound server: PortAudio,
// through ALSA's cards or JACK.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "audio/host.h"
#include "audio/library_calls.h"
#include "audio/stderr_filter.h"
#include "core/panic.h"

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

// How long a PortAudio call may take before the library counts as not
// answering. Initialising looks at every ALSA device and JACK: tens of
// milliseconds, up to a second or so on a busy machine.
constexpr auto kAnswerWait = std::chrono::seconds(5);

HostError unanswered(library::Unanswered why) {
  if (why == library::Unanswered::Held) return {HostError::Kind::Backend, "the program is ending"};
  return {HostError::Kind::Backend,
          fmt::format("the capture library did not answer within {} s", kAnswerWait.count())};
}

// Runs `body`, which answers a HostResult<T>, on the library's thread.
template <class T, class Body>
HostResult<T> on_library(Body&& body) {
  auto answer = library::call<HostResult<T>>(kAnswerWait, std::forward<Body>(body));
  if (!answer) return std::unexpected(unanswered(answer.error()));
  return std::move(*answer);
}

// How long a stream's close waits for PortAudio's abort, which joins the
// stream's thread. PortAudio 19.6's ALSA host can trap that thread for good
// in its error handling once the device fails while the thread recovers
// from an overrun (a sound server that stalls and then dies, a microphone
// pulled out): it loops there with cancellation off. An abort still waiting
// by then is left to return whenever it does, and the library goes on
// answering meanwhile: an abort touches its own stream only.
constexpr auto kAbortWait = std::chrono::seconds(2);

// Streams whose abort has not returned: PortAudio's termination would join
// their threads too, so it is owed until the last of them closes. The
// library's thread's alone.
int g_unclosed_streams = 0;
int g_owed_terminations = 0;

// PortAudio initialised. Terminated when the last host, device or stream
// lets go of it; behind a call that does not answer, as soon as that call
// returns.
class Initialised {
 public:
  Initialised() = default;
  Initialised(const Initialised&) = delete;
  Initialised& operator=(const Initialised&) = delete;
  ~Initialised() {
    (void)library::let_go(kAnswerWait, [] {
      // Terminating closes every stream, and would wait for an abort that
      // has not returned.
      if (g_unclosed_streams > 0) {
        ++g_owed_terminations;
        return;
      }
      Pa_Terminate();
    });
  }
};

// What a host's initialisation came to.
struct Library {
  std::unique_ptr<Initialised> initialised;  // null when it failed or did not answer
  HostError failure;                         // why not
  bool answered = true;
};

std::shared_ptr<const Library> open_library() {
  silence_library_logs();
  auto opened = library::call<Library>(kAnswerWait, [] {
    Library library;
    const PaError code = Pa_Initialize();
    if (code == paNoError) {
      library.initialised = std::make_unique<Initialised>();
    } else {
      library.failure = backend(code);
    }
    return library;
  });
  if (!opened) return std::make_shared<const Library>(Library{nullptr, unanswered(opened.error()), false});
  return std::make_shared<const Library>(std::move(*opened));
}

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
  if (input != nullptr && !callbacks->stopping.load()) {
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

void close_now(PaStream* stream, Callbacks* callbacks) {
  Pa_CloseStream(stream);
  delete callbacks;
}

// On the library's thread: aborts the stream (never waiting for data, as
// stopping would for a silent source) and closes it, with its callbacks.
void close_stream(PaStream* stream, Callbacks* callbacks) {
  struct Abort {
    std::mutex mutex;
    std::condition_variable returned;
    bool done = false;
    bool given_up = false;  // by the close, which left the rest to the abort
  };
  auto abort = std::make_shared<Abort>();
  std::thread aborting;
  try {
    aborting = spawn_thread("audio-abort", [stream, callbacks, abort] {
      Pa_AbortStream(stream);
      std::unique_lock lock(abort->mutex);
      abort->done = true;
      abort->returned.notify_all();
      if (!abort->given_up) return;
      lock.unlock();
      (void)library::let_go(std::chrono::milliseconds(0), [stream, callbacks] {
        close_now(stream, callbacks);
        if (--g_unclosed_streams > 0) return;
        // PortAudio counts its initialisations: one left owed would keep its
        // device list from ever being read again.
        for (; g_owed_terminations > 0; --g_owed_terminations) Pa_Terminate();
      });
    });
  } catch (const Panic&) {
    Pa_AbortStream(stream);  // no thread to spare: here, however long it takes
    close_now(stream, callbacks);
    return;
  }
  std::unique_lock lock(abort->mutex);
  if (abort->returned.wait_for(lock, kAbortWait, [&] { return abort->done; })) {
    lock.unlock();
    aborting.join();
    close_now(stream, callbacks);
    return;
  }
  abort->given_up = true;
  lock.unlock();
  aborting.detach();
  ++g_unclosed_streams;
  fmt::print(stderr, "[audio] akış kapatılamadı: the capture library's stream thread does not end; the stream closes "
                     "when it does, or with the program\n");
}

// An open PortAudio stream and the callbacks it calls, closed on the
// library's thread.
class OpenStream {
 public:
  OpenStream(PaStream* stream, std::unique_ptr<Callbacks> callbacks)
      : stream_(stream), callbacks_(std::move(callbacks)) {}
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;

  ~OpenStream() {
    // From here on the callbacks pass nothing on and report nothing: the
    // close may wait behind a call that does not answer, with the stream
    // still running meanwhile.
    callbacks_->stopping.store(true);
    // PortAudio may call the callbacks until the stream is closed, so they
    // go with the close: the data callback, and with it the channel's
    // sender.
    (void)library::let_go(kAnswerWait,
                          [stream = stream_, callbacks = callbacks_.release()] { close_stream(stream, callbacks); });
  }

  PaStream* stream() const { return stream_; }

 private:
  PaStream* stream_;
  std::unique_ptr<Callbacks> callbacks_;
};

class PaInputStream final : public InputStream {
 public:
  PaInputStream(std::shared_ptr<const Library> library, std::unique_ptr<OpenStream> stream)
      : library_(std::move(library)), stream_(std::move(stream)) {}

  HostResult<void> play() override {
    return on_library<void>([stream = stream_->stream()]() -> HostResult<void> {
      const PaError code = Pa_StartStream(stream);
      if (code == paNoError) return {};
      if (device_gone(code)) return std::unexpected(HostError{HostError::Kind::DeviceGone, {}});
      return std::unexpected(backend(code));
    });
  }

 private:
  // Declared first, released last: the stream closes before PortAudio ends.
  std::shared_ptr<const Library> library_;
  std::unique_ptr<OpenStream> stream_;
};

// Rates asked about one by one, since PortAudio knows no ranges. Runs of
// accepted rates become one range.
constexpr std::uint32_t kProbeRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000};

class PaDevice final : public Device {
 public:
  PaDevice(std::shared_ptr<const Library> library, PaDeviceIndex index)
      : library_(std::move(library)), index_(index) {}

  HostResult<std::string> name() const override {
    return on_library<std::string>([index = index_]() -> HostResult<std::string> {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
      if (info == nullptr || info->name == nullptr) {
        return std::unexpected(HostError{HostError::Kind::Backend, fmt::format("no information on device {}", index)});
      }
      return std::string(info->name);
    });
  }

  // PortAudio converts whatever the device delivers into 32-bit float, so
  // float is the one format worth asking about; more than two channels are
  // never used, so only one and two are probed.
  HostResult<std::vector<SupportedConfig>> supported_input_configs() const override {
    return on_library<std::vector<SupportedConfig>>([index = index_]() -> HostResult<std::vector<SupportedConfig>> {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
      if (info == nullptr) return std::unexpected(HostError{HostError::Kind::DeviceGone, {}});
      std::vector<SupportedConfig> configs;
      for (int channels = 1; channels <= std::min(info->maxInputChannels, 2); ++channels) {
        const PaStreamParameters params{index, channels, paFloat32, info->defaultLowInputLatency, nullptr};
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
    });
  }

  HostResult<StreamConfig> default_input_config() const override {
    return on_library<StreamConfig>([index = index_]() -> HostResult<StreamConfig> {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
      if (info == nullptr) return std::unexpected(HostError{HostError::Kind::DeviceGone, {}});
      const long rate = std::lround(info->defaultSampleRate);
      if (info->maxInputChannels <= 0 || rate <= 0) {
        return std::unexpected(HostError{HostError::Kind::StreamTypeNotSupported, {}});
      }
      return StreamConfig{static_cast<std::uint16_t>(std::min(info->maxInputChannels, 0xFFFF)),
                          static_cast<std::uint32_t>(rate)};
    });
  }

  HostResult<std::unique_ptr<InputStream>> build_input_stream(StreamConfig config, DataCallback data,
                                                              ErrorCallback error) const override {
    auto callbacks = std::make_unique<Callbacks>();
    callbacks->data = std::move(data);
    callbacks->error = std::move(error);
    callbacks->channels = config.channels;

    // A stream opened after its caller gave up is closed again on the
    // library's thread, with the answer nobody took.
    auto opened = on_library<std::unique_ptr<OpenStream>>(
        [index = index_, config, callbacks = std::move(callbacks)]() mutable -> HostResult<std::unique_ptr<OpenStream>> {
          const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
          if (info == nullptr) return std::unexpected(HostError{HostError::Kind::DeviceGone, {}});
          const PaStreamParameters params{index, config.channels, paFloat32, info->defaultLowInputLatency, nullptr};
          PaStream* stream = nullptr;
          const PaError code = Pa_OpenStream(&stream, &params, nullptr, config.sample_rate,
                                             paFramesPerBufferUnspecified, paNoFlag, on_audio, callbacks.get());
          if (code != paNoError) return std::unexpected(build_error(code));
          Pa_SetStreamFinishedCallback(stream, on_finished);
          return std::make_unique<OpenStream>(stream, std::move(callbacks));
        });
    if (!opened) return std::unexpected(opened.error());
    return std::make_unique<PaInputStream>(library_, std::move(*opened));
  }

 private:
  std::shared_ptr<const Library> library_;
  PaDeviceIndex index_;
};

class PaHost final : public Host {
 public:
  PaHost() : library_(open_library()) {}

  HostResult<std::unique_ptr<Device>> default_input_device() override {
    if (!library_->answered) return std::unexpected(library_->failure);
    // PortAudio that cannot start has no device to offer.
    if (!library_->initialised) return nullptr;
    auto index = on_library<PaDeviceIndex>([]() -> HostResult<PaDeviceIndex> {
      const PaDeviceIndex index = Pa_GetDefaultInputDevice();
      if (index == paNoDevice) return paNoDevice;
      const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
      if (info == nullptr || info->maxInputChannels <= 0) return paNoDevice;
      return index;
    });
    if (!index) return std::unexpected(index.error());
    if (*index == paNoDevice) return nullptr;
    return std::make_unique<PaDevice>(library_, *index);
  }

  HostResult<std::vector<std::unique_ptr<Device>>> input_devices() override {
    if (!library_->initialised) return std::unexpected(library_->failure);
    auto inputs = on_library<std::vector<PaDeviceIndex>>([]() -> HostResult<std::vector<PaDeviceIndex>> {
      const PaDeviceIndex count = Pa_GetDeviceCount();
      if (count < 0) return std::unexpected(backend(count));
      std::vector<PaDeviceIndex> inputs;
      for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info != nullptr && info->maxInputChannels > 0) inputs.push_back(i);
      }
      return inputs;
    });
    if (!inputs) return std::unexpected(inputs.error());
    std::vector<std::unique_ptr<Device>> devices;
    for (PaDeviceIndex i : *inputs) devices.push_back(std::make_unique<PaDevice>(library_, i));
    return devices;
  }

 private:
  std::shared_ptr<const Library> library_;
};

}  // namespace

std::unique_ptr<Host> portaudio_host() { return std::make_unique<PaHost>(); }

std::optional<bool> default_capture_device_opens(std::chrono::milliseconds bound) {
  silence_library_logs();
  // Not behind another call: an enumeration in progress answers instead.
  auto opens = library::try_call<bool>(bound, [] {
    snd_pcm_t* pcm = nullptr;
    const int rc = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (rc == 0) snd_pcm_close(pcm);
    // A device held by another program is still there.
    return rc == 0 || rc == -EBUSY;
  });
  if (!opens) return std::nullopt;
  return *opens;
}

}  // namespace vellora::audio
