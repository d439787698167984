#include "shell/start_inputs.h"

#include <fmt/format.h>

#include "shell/models.h"

namespace vellora {

std::filesystem::path speech_model_path() {
  if (auto resolved = models::resolve_model()) return *resolved;
  return std::filesystem::path(FALLBACK_MODEL);
}

StartInputs gather_start_inputs() { return StartInputs{speech_model_path(), tray::default_lang(), corrector_model_path()}; }

}  // namespace vellora

namespace vellora::tray {

std::string missing_model_error() {
  return fmt::format("Whisper modeli bulunamadı. Models klasörü: {} — Modeller sekmesinden indirebilirsiniz.",
                     models::models_dir().string());
}

}  // namespace vellora::tray
