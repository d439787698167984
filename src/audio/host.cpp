/*
 * Turns a capture-library failure into the cause text under the microphone's messages, and chooses
 * the platform's host: the sound server's client when one answers within 5 s, PortAudio otherwise.
 */
#include "audio/host.h"

#include <chrono>

#include "audio/pulse_host.h"

namespace vellora::audio {

std::string HostError::text() const {
  switch (kind) {
    case Kind::DeviceGone:
      return "The requested device is no longer available. For example, it has been unplugged.";
    case Kind::InvalidArgument:
      return "Invalid argument passed to the backend. For example, this happens when trying to read capture "
             "capabilities when the device does not support it.";
    case Kind::StreamTypeNotSupported:
      return "The requested stream type is not supported by the device.";
    case Kind::ConfigNotSupported:
      return "The requested stream configuration is not supported by the device.";
    case Kind::CapabilityMissing:
      return "The requested device does not support this capability (invalid argument)";
    case Kind::StreamIdOverflow:
      return "Adding a new stream ID would cause an overflow";
    case Kind::Backend:
      break;
  }
  // Backend, and any value outside the listed kinds, falls through to here and carries the
  // service's own description.
  return "A backend-specific error has occurred: " + description;
}

std::unique_ptr<Host> default_host() {
  using namespace std::chrono_literals;
  auto server = PulseConnection::open(5s);
  if (server) return pulse_host(std::move(*server));
  // A server that took the connection but gave no answer gets a host with no connection rather
  // than PortAudio.
  if (server.error() == PulseConnection::Failure::NoAnswer) return pulse_host(nullptr);
  return portaudio_host();
}

}  // namespace vellora::audio
