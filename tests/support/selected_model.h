// A fresh home set up as after a model download and selection: a generated
// whisper model installed as the catalogue's "small" speech model and
// selected, English speech, no corrector. For tests and benchmarks that run
// the program itself (they link the shell package, whose settings this
// writes).
#pragma once

#include <filesystem>

#include "core/error.h"
#include "shell/settings.h"

namespace vellora::testing_support {

inline Status select_speech_model(const std::filesystem::path& home, const std::filesystem::path& model) {
  const std::filesystem::path models = home / "Library/Application Support/com.vellorahq.vellora/models";
  std::error_code ec;
  std::filesystem::create_directories(models, ec);
  if (!std::filesystem::copy_file(model, models / "ggml-small-q5_1.bin", ec)) {
    return fail("cannot install the speech model: " + ec.message());
  }
  Settings settings;
  settings.stt_model = "small";
  settings.llm_model = "off";
  settings.lang = "en";
  return settings::save(settings);
}

}  // namespace vellora::testing_support
