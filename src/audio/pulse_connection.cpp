/*
 * Wraps libpulse's threaded event loop and one context. open() builds the loop and context, starts
 * the loop's thread, connects without spawning a server, then waits under the loop's lock for the
 * handshake to settle. Callbacks here only call signal(); wait() sleeps on the loop until its
 * condition holds or a one-shot timer on the context marks the deadline. Teardown disconnects
 * under the lock, then stops and frees the loop outside it.
 */
#include "audio/pulse_connection.h"

#include <pulse/rtclock.h>

#include <fmt/format.h>

namespace vellora::audio {
namespace {

void on_context_state(pa_context*, void* connection) { static_cast<PulseConnection*>(connection)->signal(); }

pa_usec_t micros(std::chrono::milliseconds duration) {
  return static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
}

struct Deadline {
  explicit Deadline(PulseConnection& c) : connection(&c) {}
  PulseConnection* connection;
  bool passed = false;
};

void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* deadline) {
  auto* d = static_cast<Deadline*>(deadline);
  d->passed = true;
  d->connection->signal();
}

}  // namespace

// Known codes become host error kinds; any other code keeps libpulse's own text, or a numbered
// message when there is none.
HostError pulse_error(int code) {
  switch (code) {
    case PA_ERR_NOENTITY:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_KILLED:
      return {HostError::Kind::DeviceGone, {}};
    case PA_ERR_INVALID:
    case PA_ERR_NOTSUPPORTED:
      return {HostError::Kind::ConfigNotSupported, {}};
    default: {
      const char* text = pa_strerror(code);
      return {HostError::Kind::Backend, text != nullptr ? text : fmt::format("PulseAudio error {}", code)};
    }
  }
}

PulseConnection::PulseConnection() = default;

std::expected<std::shared_ptr<PulseConnection>, PulseConnection::Failure> PulseConnection::open(
    std::chrono::milliseconds timeout) {
  // The constructor is private, so make_shared cannot reach it. On each early return below the
  // destructor frees whatever was built, since it skips a null loop or context.
  std::shared_ptr<PulseConnection> connection(new PulseConnection);
  connection->loop_ = pa_threaded_mainloop_new();
  if (connection->loop_ == nullptr) return std::unexpected(Failure::NoServer);
  pa_threaded_mainloop_set_name(connection->loop_, "pulse-capture");
  connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), "Vellora");
  if (connection->context_ == nullptr) return std::unexpected(Failure::NoServer);
  // Registered before connecting, so no state change is missed; the destructor clears it before
  // disconnecting, so the raw pointer never outlives the connection.
  pa_context_set_state_callback(connection->context_, on_context_state, connection.get());
  if (pa_threaded_mainloop_start(connection->loop_) < 0) return std::unexpected(Failure::NoServer);

  Lock lock(*connection);
  // Never start a server of our own: a desktop without one records through
  // PortAudio instead.
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(Failure::NoServer);
  }
  // Failed or terminated also counts as settled, so a refusal ends the wait at once instead of
  // after the whole timeout.
  auto settled = [&] { return PA_CONTEXT_IS_GOOD(pa_context_get_state(connection->context_)) == 0 || connection->ready(); };
  if (!connection->wait(lock, settled, timeout)) return std::unexpected(Failure::NoAnswer);
  if (!connection->ready()) return std::unexpected(Failure::NoServer);
  return connection;
}

PulseConnection::~PulseConnection() {
  if (loop_ == nullptr) return;
  if (context_ != nullptr) {
    {
      Lock lock(*this);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
    }
  }
  pa_threaded_mainloop_stop(loop_);  // joins the thread; never with the lock held
  if (context_ != nullptr) pa_context_unref(context_);
  pa_threaded_mainloop_free(loop_);
}

PulseConnection::Lock::Lock(PulseConnection& connection) : loop_(connection.loop_) {
  pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock() { pa_threaded_mainloop_unlock(loop_); }

bool PulseConnection::ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

bool PulseConnection::wait(Lock&, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // Already true: no timer is armed.
  if (done()) return true;
  Deadline deadline(*this);
  // For a 2000 ms timeout the timer fires 2,000,000 µs after now. The Deadline lives on this
  // stack, so the timer is freed before returning.
  pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + micros(timeout), on_deadline, &deadline);
  while (!done() && !deadline.passed) pa_threaded_mainloop_wait(loop_);
  if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  // An answer that lands together with the deadline still counts as done.
  return done();
}

void PulseConnection::signal() { pa_threaded_mainloop_signal(loop_, 0); }

HostError PulseConnection::last_error() const { return pulse_error(pa_context_errno(context_)); }

}  // namespace vellora::audio
