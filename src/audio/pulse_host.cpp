// The capture library on a desktop with a sound server: libpulse, which
// PulseAudio and PipeWire both serve.
//
// The server mixes down and resamples itself, so every source delivers
// 32-bit float at any rate and channel count; the microphone therefore
// opens sources in mono at 16 kHz. Samples come in fragments of about
// 100 ms, one callback each: recording costs a fraction of a percent of a
// core (PortAudio's path through ALSA wakes over a thousand times a second).
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "audio/pulse_host.h"

namespace vellora::audio {
namespace {

using namespace std::chrono_literals;

// How long a question to a running server may take before it counts as
// not answering.
constexpr auto kAnswerTimeout = 5s;
// How much sound one callback carries.
constexpr pa_usec_t kFragment = 100 * PA_USEC_PER_MSEC;
// The source the server currently records from by default.
constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";

struct SourceInfo {
  std::string name;         // the server's identifier
  std::string description;  // the name people see
  pa_sample_spec spec{};
  bool monitor = false;  // the sound of an output, not a microphone
};

SourceInfo source_info(const pa_source_info& info) {
  return {info.name != nullptr ? info.name : "", info.description != nullptr ? info.description : "",
          info.sample_spec, info.monitor_of_sink != PA_INVALID_INDEX};
}

// Answers of the source queries; filled on the loop's thread.
struct SourceQuery {
  explicit SourceQuery(PulseConnection& c) : connection(&c) {}
  PulseConnection* connection;
  std::vector<SourceInfo> sources;
  bool done = false;
  int error = PA_OK;
};

void on_source(pa_context* context, const pa_source_info* info, int eol, void* query) {
  auto* q = static_cast<SourceQuery*>(query);
  if (eol < 0) q->error = pa_context_errno(context);
  if (info != nullptr) q->sources.push_back(source_info(*info));
  if (eol != 0) {
    q->done = true;
    q->connection->signal();
  }
}

// Runs one query started by `start(context, on_source, &query)`.
template <class Start>
HostResult<std::vector<SourceInfo>> query_sources(PulseConnection& connection, Start start) {
  SourceQuery query(connection);
  PulseConnection::Lock lock(connection);
  if (!connection.ready()) return std::unexpected(HostError{HostError::Kind::DeviceGone, {}});
  pa_operation* operation = start(connection.context(), on_source, &query);
  if (operation == nullptr) return std::unexpected(connection.last_error());
  const bool answered = connection.wait(lock, [&] { return query.done; }, kAnswerTimeout);
  // A late answer must not reach `query` once it is gone.
  if (!answered) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  if (!answered) return std::unexpected(HostError{HostError::Kind::Backend, "the sound server does not answer"});
  if (query.error != PA_OK) return std::unexpected(pulse_error(query.error));
  return std::move(query.sources);
}

HostResult<SourceInfo> query_source(PulseConnection& connection, const std::string& name) {
  auto found = query_sources(connection, [&](pa_context* c, pa_source_info_cb_t cb, void* q) {
    return pa_context_get_source_info_by_name(c, name.c_str(), cb, q);
  });
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::unexpected(HostError{HostError::Kind::DeviceGone, {}});
  return std::move(found->front());
}

// What the stream's callbacks need; its address stays fixed for libpulse.
struct StreamState {
  StreamState(PulseConnection& c, DataCallback d, ErrorCallback e) : connection(&c), data(std::move(d)), error(std::move(e)) {}
  PulseConnection* connection;
  DataCallback data;
  ErrorCallback error;
  bool live = false;      // built: failures from now on go to the error callback
  bool stopping = false;  // our own disconnect, not a failure
  bool failed = false;
};

void on_read(pa_stream* stream, size_t, void* state) {
  auto* s = static_cast<StreamState*>(state);
  const void* bytes = nullptr;
  size_t length = 0;
  // Everything the server has sent so far, one fragment after another.
  while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &bytes, &length) == 0 && length > 0) {
    // A hole (bytes == null) is sound the server lost: nothing to deliver.
    if (bytes != nullptr) s->data(std::span<const float>(static_cast<const float*>(bytes), length / sizeof(float)));
    pa_stream_drop(stream);
  }
}

void on_stream_state(pa_stream* stream, void* state) {
  auto* s = static_cast<StreamState*>(state);
  const pa_stream_state_t now = pa_stream_get_state(stream);
  if ((now == PA_STREAM_FAILED || now == PA_STREAM_TERMINATED) && s->live && !s->stopping && !s->failed) {
    s->failed = true;
    // The source went away (unplugged, or the server ended): the stream
    // delivers nothing more.
    const int code = pa_context_errno(pa_stream_get_context(stream));
    s->error(code == PA_OK ? HostError{HostError::Kind::DeviceGone, {}} : pulse_error(code));
  }
  s->connection->signal();
}

struct Outcome {
  explicit Outcome(PulseConnection& c) : connection(&c) {}
  PulseConnection* connection;
  bool done = false;
  bool success = false;
};

void on_success(pa_stream*, int success, void* outcome) {
  auto* o = static_cast<Outcome*>(outcome);
  o->done = true;
  o->success = success != 0;
  o->connection->signal();
}

class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<PulseConnection> connection, pa_stream* stream, std::unique_ptr<StreamState> state)
      : connection_(std::move(connection)), stream_(stream), state_(std::move(state)) {}

  ~PulseInputStream() override {
    {
      PulseConnection::Lock lock(*connection_);
      state_->stopping = true;
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    state_.reset();  // the data callback, and with it the channel's sender
    connection_.reset();
  }

  HostResult<void> play() override {
    PulseConnection::Lock lock(*connection_);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return std::unexpected(HostError{HostError::Kind::DeviceGone, {}});
    Outcome outcome(*connection_);
    pa_operation* operation = pa_stream_cork(stream_, 0, on_success, &outcome);
    if (operation == nullptr) return std::unexpected(connection_->last_error());
    const bool answered = connection_->wait(lock, [&] { return outcome.done; }, kAnswerTimeout);
    if (!answered) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (!answered) return std::unexpected(HostError{HostError::Kind::Backend, "the sound server does not answer"});
    if (!outcome.success) return std::unexpected(connection_->last_error());
    return {};
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
  pa_stream* stream_;
  std::unique_ptr<StreamState> state_;
};

class PulseDevice final : public Device {
 public:
  // `follow_default`: the server's default source, whichever it is while
  // recording; otherwise this source and no other.
  PulseDevice(std::shared_ptr<PulseConnection> connection, SourceInfo source, bool follow_default)
      : connection_(std::move(connection)), source_(std::move(source)), follow_default_(follow_default) {}

  HostResult<std::string> name() const override {
    return source_.description.empty() ? source_.name : source_.description;
  }

  // The server converts to whatever a stream asks for: 32-bit float at any
  // rate, mono or the source's own channels.
  HostResult<std::vector<SupportedConfig>> supported_input_configs() const override {
    auto source = query_source(*connection_, source_.name);
    if (!source) return std::unexpected(source.error());
    std::vector<SupportedConfig> configs{{1, 1, PA_RATE_MAX, SampleFormat::F32}};
    if (source->spec.channels > 1) configs.push_back({source->spec.channels, 1, PA_RATE_MAX, SampleFormat::F32});
    return configs;
  }

  HostResult<StreamConfig> default_input_config() const override {
    auto source = query_source(*connection_, source_.name);
    if (!source) return std::unexpected(source.error());
    return StreamConfig{source->spec.channels, source->spec.rate};
  }

  HostResult<std::unique_ptr<InputStream>> build_input_stream(StreamConfig config, DataCallback data,
                                                              ErrorCallback error) const override {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (config.channels > PA_CHANNELS_MAX || pa_sample_spec_valid(&spec) == 0) {
      return std::unexpected(HostError{HostError::Kind::ConfigNotSupported, {}});
    }
    auto state = std::make_unique<StreamState>(*connection_, std::move(data), std::move(error));

    PulseConnection::Lock lock(*connection_);
    if (!connection_->ready()) return std::unexpected(HostError{HostError::Kind::DeviceGone, {}});
    pa_stream* stream = pa_stream_new(connection_->context(), "Dictation", &spec, nullptr);
    if (stream == nullptr) return std::unexpected(connection_->last_error());
    pa_stream_set_state_callback(stream, on_stream_state, state.get());
    pa_stream_set_read_callback(stream, on_read, state.get());

    // Fragments of 100 ms: ten wake-ups a second instead of hundreds.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    // A source named by the user is that device: when it goes, the stream
    // fails instead of moving to another.
    if (!follow_default_) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    const char* device = follow_default_ ? nullptr : source_.name.c_str();

    auto abandon = [&](HostError failure) -> HostResult<std::unique_ptr<InputStream>> {
      state->stopping = true;
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      return std::unexpected(std::move(failure));
    };
    if (pa_stream_connect_record(stream, device, &attr, flags) < 0) return abandon(connection_->last_error());
    auto settled = [&] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; };
    if (!connection_->wait(lock, settled, kAnswerTimeout)) {
      return abandon({HostError::Kind::Backend, "the sound server does not answer"});
    }
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return abandon(connection_->last_error());
    state->live = true;
    return std::make_unique<PulseInputStream>(connection_, stream, std::move(state));
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
  SourceInfo source_;
  bool follow_default_;
};

class PulseHost final : public Host {
 public:
  explicit PulseHost(std::shared_ptr<PulseConnection> connection) : connection_(std::move(connection)) {}

  // A server that does not answer has no default source to offer.
  HostResult<std::unique_ptr<Device>> default_input_device() override {
    if (!connection_) return nullptr;
    auto source = query_source(*connection_, kDefaultSource);
    if (!source) return nullptr;
    return std::make_unique<PulseDevice>(connection_, std::move(*source), true);
  }

  // Microphones first, then the monitors of the outputs.
  HostResult<std::vector<std::unique_ptr<Device>>> input_devices() override {
    if (!connection_) return std::unexpected(HostError{HostError::Kind::Backend, "the sound server does not answer"});
    auto sources = query_sources(*connection_, [](pa_context* c, pa_source_info_cb_t cb, void* q) {
      return pa_context_get_source_info_list(c, cb, q);
    });
    if (!sources) return std::unexpected(sources.error());
    std::stable_partition(sources->begin(), sources->end(), [](const SourceInfo& s) { return !s.monitor; });
    std::vector<std::unique_ptr<Device>> devices;
    for (auto& source : *sources) devices.push_back(std::make_unique<PulseDevice>(connection_, std::move(source), false));
    return devices;
  }

 private:
  std::shared_ptr<PulseConnection> connection_;  // null: the server did not answer
};

}  // namespace

std::unique_ptr<Host> pulse_host(std::shared_ptr<PulseConnection> connection) {
  return std::make_unique<PulseHost>(std::move(connection));
}

}  // namespace vellora::audio
