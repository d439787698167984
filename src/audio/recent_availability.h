// Whether an input device is available, for callers that must not wait,
// such as the window's microphone row, asked every 1.5 s on the event loop.
//
// With a sound server running, the server itself is asked for its default
// source (server_input_probe.h): well under a millisecond. Without one,
// PortAudio records, and ALSA's default capture device, PortAudio's default
// input, is opened anew on every call: about a millisecond. Only when it
// does not open, or when another call is inside the capture library, is
// another answer needed: PortAudio enumerates every device of every host
// API, tens of milliseconds. That answer is the most recent enumeration's,
// and when it is older than `max_age` the next enumeration starts. Every
// one runs on the capture library's own thread (library_calls.h), so the
// caller never waits on the library for longer than `kFirstAnswerWait`:
// only the very first call waits for an enumeration at all, up to that
// bound. Until one has answered, the answer is no device. One that has not
// come back within 10 s is stuck in the capture library, which cannot
// record then: the answer is no device until it does come back.
#pragma once

#include <chrono>

namespace vellora::audio {

// The longest a call waits, the first one included.
inline constexpr std::chrono::milliseconds kFirstAnswerWait{1000};

bool recent_input_device_available(std::chrono::milliseconds max_age = std::chrono::seconds(1));

}  // namespace vellora::audio
