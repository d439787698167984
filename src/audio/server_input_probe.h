// Whether the sound server (PulseAudio, or PipeWire's PulseAudio service)
// has a default input, for callers that must not wait, such as the
// window's microphone row, asked every 1.5 s on the event loop.
//
// One connection stays open between calls, on which the server tells of
// every source that comes, goes or changes and of a new default. Each call
// takes in what the server said since the last one and asks for the
// default source again only after such news (or on a new connection):
// most calls answer without waiting for the server at all. A connection
// the server closed is opened again at the next call. A call waits at most
// `kProbeWait` for work it started itself; a server that takes longer
// answers "no input" until it replies.
#pragma once

#include <chrono>

namespace vellora::audio {

enum class ServerInput {
  NoServer,  // nothing answers at the server's address: ask the other capture library
  Present,
  Absent,  // no default source, or a server that does not answer
};

inline constexpr std::chrono::milliseconds kProbeWait{250};

ServerInput sound_server_input();

}  // namespace vellora::audio
