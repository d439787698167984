// Whether an input device is available, for callers that must not wait.
//
// The window asks for the microphone row every 1.5 s on the event loop, and
// one check costs from about a millisecond (the default device opens) to
// tens of milliseconds (PortAudio enumerates every device). This gives the
// answer of the most recent check and, when that answer is older than
// `max_age`, starts the next check on a thread of its own; a device that
// comes or goes shows in the answer one call later. Only the very first
// call checks while its caller waits.
#pragma once

#include <chrono>

namespace vellora::vellora_audio {

bool recent_input_device_available(std::chrono::milliseconds max_age = std::chrono::seconds(1));

}  // namespace vellora::vellora_audio
