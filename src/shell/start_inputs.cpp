#include "shell/start_inputs.h"

#include "core/env.h"
#include "shell/main.h"
#include "shell/models.h"

namespace vellora {

std::filesystem::path speech_model_path() {
  if (auto resolved = models::resolve_model()) return *resolved;
  return std::filesystem::path(FALLBACK_MODEL);
}

std::optional<std::filesystem::path> corrector_model_path() {
  if (auto value = env::get_text("VELLORA_CORRECTOR")) return std::filesystem::path(*value);
  return std::nullopt;
}

}  // namespace vellora
