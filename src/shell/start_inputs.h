// The speech model every start path loads, the inputs of a start read
// together, and the window's message when there is no speech model.
#pragma once

#include <filesystem>
#include <string>

#include "shell/dictation_start.h"

namespace vellora {

// The fallback speech model of every start path when none is installed,
// relative to the working folder.
inline constexpr const char* FALLBACK_MODEL = "../bench/models/ggml-large-v3-turbo-q5_0.bin";

// models::resolve_model(), else FALLBACK_MODEL. Whether the file exists is
// not tested.
std::filesystem::path speech_model_path();

// What the hot-key, the tray, the launch and the keep-resident warm-up
// start with: speech_model_path(), tray::default_lang() and
// corrector_model_path(), read now.
StartInputs gather_start_inputs();

}  // namespace vellora

namespace vellora::tray {

// The window's message when no speech model file exists, naming the
// models folder. (Of the tray's name, like tray::default_lang.)
std::string missing_model_error();

}  // namespace vellora::tray
