// What every start of a dictation session is given besides the language:
// the speech model file and the corrector model, read anew at each start.
#pragma once

#include <filesystem>
#include <optional>

namespace vellora {

// models::resolve_model(), else FALLBACK_MODEL (shell/main.h). Whether the file exists
// is not tested.
std::filesystem::path speech_model_path();

// VELLORA_CORRECTOR when it is set and valid Unicode (an empty value
// included), else none.
std::optional<std::filesystem::path> corrector_model_path();

}  // namespace vellora
