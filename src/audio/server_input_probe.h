// Whether the sound server (PulseAudio, or PipeWire's PulseAudio service)
// has a default input, for callers that must not wait, such as the
// window's microphone row, asked every 1.5 s on the event loop.
//
// The server is asked anew on every call, over one connection kept open
// between calls: a question on an open connection takes tens of
// microseconds, a new connection a millisecond or more. A connection the
// server closed is opened again at the next call. A call waits at most
// `kProbeWait` for work it started itself; a server that takes longer
// answers "no input" until it replies.
#pragma once

#include <chrono>

namespace vellora::vellora_audio {

enum class ServerInput {
  NoServer,  // nothing answers at the server's address: ask the other capture library
  Present,
  Absent,  // no default source, or a server that does not answer
};

inline constexpr std::chrono::milliseconds kProbeWait{250};

ServerInput sound_server_input();

}  // namespace vellora::vellora_audio
