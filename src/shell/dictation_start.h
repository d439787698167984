// Starting dictation, or loading its models ahead, the way every start path
// does it: what each start reads from the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vellora {

// VELLORA_CORRECTOR when it is set and valid Unicode (an empty value
// included), else none.
std::optional<std::filesystem::path> corrector_model_path();

}  // namespace vellora

// Every start path shares this helper of the tray's name; it lives here so
// that what starts a session need not know the tray.
namespace vellora::tray {

// The speech language for a new session: VELLORA_LANG when it is set and
// valid Unicode (an empty value stays empty), else "auto".
std::string default_lang();

}  // namespace vellora::tray
