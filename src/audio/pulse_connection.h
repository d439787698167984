// A connection to the sound server (PulseAudio, or PipeWire's PulseAudio
// service) with a thread of its own that runs libpulse's event loop: the
// capture stream's callbacks run on that thread.
//
//   auto server = PulseConnection::open(5s);        // NoServer: nothing listens
//   PulseConnection::Lock lock(**server);          // every libpulse call holds it
//   pa_operation* op = pa_context_get_...(..., callback_that_signals, &answer);
//   (*server)->wait(lock, [&] { return answer.done; }, 2s);
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "audio/host.h"

namespace vellora::audio {

class PulseConnection {
 public:
  enum class Failure {
    NoServer,  // nothing answers at the server's address, or it refused us
    NoAnswer,  // a server is there but did not finish the handshake in time
  };

  static std::expected<std::shared_ptr<PulseConnection>, Failure> open(std::chrono::milliseconds timeout);

  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;
  ~PulseConnection();  // disconnects and ends the loop's thread

  // The loop's lock. libpulse calls outside its own callbacks are made with
  // it held; callbacks run with it held.
  class Lock {
   public:
    explicit Lock(PulseConnection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_context* context() const { return context_; }
  bool ready() const;  // with the lock held

  // With the lock held: sleeps until `done()` holds (checked whenever a
  // callback calls signal()) or `timeout` has passed; the answer is done().
  bool wait(Lock& lock, const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // From a callback: wakes wait().
  void signal();

  // The context's last failure as the capture library reports it.
  HostError last_error() const;

 private:
  PulseConnection();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// A libpulse error code as the capture library reports it.
HostError pulse_error(int code);

}  // namespace vellora::audio
