#include "shell/dictation_start.h"

#include "core/env.h"

namespace vellora {

std::optional<std::filesystem::path> corrector_model_path() {
  if (auto value = env::get_text("VELLORA_CORRECTOR")) return std::filesystem::path(*value);
  return std::nullopt;
}

}  // namespace vellora

namespace vellora::tray {

std::string default_lang() { return env::get_text("VELLORA_LANG").value_or("auto"); }

}  // namespace vellora::tray
