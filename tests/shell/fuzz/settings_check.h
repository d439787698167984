// What must hold for any settings file text, shared by the corpus test and
// the libFuzzer target: reading never crashes, and a text that reads as a
// record is valid JSON whose record survives a save and a second read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/settings.h"

namespace vellora::fuzz {

// Empty when the text passes, else what went wrong.
inline std::string check_settings_text(std::string_view text) {
  std::optional<Settings> record = settings::parse(text);
  if (!record) return {};
  // The JSON reader takes a NUL byte for the end of the text, so accept()
  // alone would pass what follows one; JSON text never holds one.
  if (!nlohmann::json::accept(text) || text.find('\0') != std::string_view::npos) {
    return "a text that is not JSON was read as a record";
  }
  const std::string written = settings::to_file_text(*record);
  std::optional<Settings> again = settings::parse(written);
  if (!again) return "the saved text of a record does not read back";
  if (!(*again == *record)) return "the record changed on its way through the file";
  return {};
}

}  // namespace vellora::fuzz
