/*
 * Works out the speech and corrector models a start loads, and packs them into StartInputs with
 * the language and the service's count of model changes. Each start path also gets a closure that
 * reads the models again when they change before loading. The window's closure also checks that
 * the speech model file exists.
 */
#include "shell/start_inputs.h"

#include <fmt/format.h>

#include "shell/dictation.h"
#include "shell/models.h"

namespace vellora {

std::filesystem::path speech_model_path() {
  if (auto resolved = models::resolve_model()) return *resolved;
  return std::filesystem::path(FALLBACK_MODEL);
}

dictation::ModelPaths chosen_models() { return dictation::ModelPaths{speech_model_path(), corrector_model_path()}; }

namespace {

// The models, read after the count of changes they belong to.
StartInputs read_inputs(const platform::AppHandle& app, std::string language, dictation::ModelReader read_again) {
  // The count is read before the paths. A change that lands between the two leaves this count
  // behind the service's, so the start sees a change and reads the models again.
  const std::uint64_t choice = dictation::service(app).models_choice();
  dictation::ModelPaths models = chosen_models();
  return StartInputs{.model = std::move(models.speech),
                     .language = std::move(language),
                     .corrector = std::move(models.corrector),
                     .choice = choice,
                     .read_again = std::move(read_again)};
}

}  // namespace

StartInputs gather_start_inputs(const platform::AppHandle& app) {
  return read_inputs(app, tray::default_lang(), [] { return Result<dictation::ModelPaths>(chosen_models()); });
}

StartInputs window_start_inputs(const platform::AppHandle& app, std::string language) {
  return read_inputs(app, std::move(language), []() -> Result<dictation::ModelPaths> {
    dictation::ModelPaths models = chosen_models();
    std::error_code ec;
    // The error_code overload does not throw. A path that is missing or cannot be checked counts
    // as no file and fails with missing_model_error.
    if (!std::filesystem::is_regular_file(models.speech, ec)) return fail(tray::missing_model_error());
    return models;
  });
}

}  // namespace vellora

namespace vellora::tray {

std::string missing_model_error() {
  return fmt::format("Whisper modeli bulunamadı. Models klasörü: {} — Modeller sekmesinden indirebilirsiniz.",
                     models::models_dir().string());
}

}  // namespace vellora::tray
