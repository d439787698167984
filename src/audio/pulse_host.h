// The capture library on a desktop with a sound server (PulseAudio, or
// PipeWire's PulseAudio service), through libpulse.
#pragma once

#include <memory>

#include "audio/host.h"
#include "audio/pulse_connection.h"

namespace vellora::audio {

// The sound server's sources as input devices, over `connection`. A null
// connection stands for a server that did not answer: it has no devices.
std::unique_ptr<Host> pulse_host(std::shared_ptr<PulseConnection> connection);

}  // namespace vellora::audio
