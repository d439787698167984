// For tests of the microphone answer on a machine without a sound server
// that libpulse finds: only ALSA's configuration, in the working folder,
// leads anywhere.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "audio/recent_availability.h"

namespace vellora::audio {

// libpulse and JACK find no server.
inline void no_sound_server() {
  ::setenv("JACK_NO_START_SERVER", "1", 1);
  ::setenv("JACK_DEFAULT_SERVER", "vellora-no-such-server", 1);
  ::setenv("PULSE_SERVER", "/nonexistent/vellora-no-such-socket", 1);
}

// ALSA's configuration in the working folder, not a temporary one: an
// enumeration may still be reading it when the test ends, and PortAudio
// aborts on a configuration that vanished.
inline void use_alsa_config(const std::string& name, const std::string& text) {
  const auto config = std::filesystem::absolute(name);
  std::ofstream(config) << text;
  ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
}

// Asks with max_age 0, so that every call may start the next check, until
// the answer is `wanted`.
inline bool answer_becomes(bool wanted, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (recent_input_device_available(std::chrono::milliseconds(0)) == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace vellora::audio
