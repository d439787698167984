// A machine without any audio input device, as PortAudio sees it: ALSA
// knowing no sound server and no card, and no JACK server. Register it
// before anything touches PortAudio:
//
//   const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NoAudioDevices);
#pragma once

#include <gtest/gtest.h>

#include <fstream>

#include "core/env.h"
#include "support/temp_home.h"

namespace vellora::testing_support {

class NoAudioDevices : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto config = dir_.path() / "asound.conf";
    // One device that cannot open: PortAudio 19.6 trips an assertion on a
    // configuration without any device at all.
    std::ofstream(config) << "pcm.nothing { type hw card 99 }\n";
    env::set_process_environment("ALSA_CONFIG_PATH", config.string());
    env::set_process_environment("JACK_NO_START_SERVER", "1");
    env::set_process_environment("JACK_DEFAULT_SERVER", "vellora-no-such-server");
    env::set_process_environment("PULSE_SERVER", (dir_.path() / "no-such-socket").string());
  }

 private:
  TempDir dir_;
};

}  // namespace vellora::testing_support
