#include "audio/stderr_filter.h"

#include "core/stderr_relay.h"

namespace vellora::audio {

void filter_library_chatter() { stderr_relay::drop_lines(is_library_chatter); }

bool is_library_chatter(std::string_view line) {
  // PortAudio's failed internal checks.
  if (line.starts_with("Expression '") && line.find("' failed in '") != std::string_view::npos) return true;
  // ALSA's configuration and plug-in complaints.
  if (line.starts_with("ALSA lib ")) return true;
  // JACK, when no JACK server runs.
  for (std::string_view jack : {"Cannot connect to server ", "jack server is not running", "JackShmReadWritePtr::"}) {
    if (line.starts_with(jack)) return true;
  }
  return false;
}

}  // namespace vellora::audio
