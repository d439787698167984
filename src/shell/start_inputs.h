// The speech model every start path loads, the inputs of a start read
// together, and the window's message when there is no speech model.
#pragma once

#include <filesystem>
#include <string>

#include "platform/app.h"

#include "shell/dictation_start.h"

namespace vellora {

// The fallback speech model of every start path when none is installed,
// relative to the working folder.
inline constexpr const char* FALLBACK_MODEL = "../bench/models/ggml-large-v3-turbo-q5_0.bin";

// models::resolve_model(), else FALLBACK_MODEL. Whether the file exists is
// not tested.
std::filesystem::path speech_model_path();

// The models every start path loads, read now: speech_model_path() and
// corrector_model_path().
dictation::ModelPaths chosen_models();

// What the hot-key, the tray, the launch and the keep-resident warm-up
// start with: chosen_models() and tray::default_lang(), read now (after the
// service's count of model changes), and read again the same way when the
// models change before the start loads.
StartInputs gather_start_inputs(const platform::AppHandle& app);

// What the window's start command starts with: the same, in its own
// language. When the models are read again and no speech model file is
// left, the start fails with missing_model_error(), as the command does.
StartInputs window_start_inputs(const platform::AppHandle& app, std::string language);

}  // namespace vellora

namespace vellora::tray {

// The window's message when no speech model file exists, naming the
// models folder. (Of the tray's name, like tray::default_lang.)
std::string missing_model_error();

}  // namespace vellora::tray
