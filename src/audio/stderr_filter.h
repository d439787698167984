// Keeps the capture libraries' chatter off standard error.
//
// PortAudio prints its internal failures ("Expression '…' failed in '…'")
// straight to stderr and offers no way to turn that off; ALSA and JACK
// print more while PortAudio looks for devices. Standard error goes
// through the relay of core/stderr_relay.h, which leaves these lines out:
// every other line still arrives, whole and in order, and the `stderr`
// stream itself is never swapped.
#pragma once

#include <string_view>

namespace vellora::audio {

// Routes standard error through the relay, leaving out the libraries'
// lines from now on. Cheap after the first call.
void filter_library_chatter();

// Whether a line (without its newline) is one of the capture libraries' own.
bool is_library_chatter(std::string_view line);

}  // namespace vellora::audio
