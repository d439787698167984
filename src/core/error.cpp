/*
 * Builds an error's long form from its message and causes, and turns system error numbers into
 * text.
 */
#include "core/error.h"

#include <cstring>

namespace vellora {

std::string Error::long_form() const {
  std::string text = message_;
  for (const auto& cause : causes_) {
    text += ": ";
    text += cause;
  }
  return text;
}

std::string os_error_text(int errnum) { return fmt::format("{} (os error {})", std::strerror(errnum), errnum); }

std::string os_error_text(const std::error_code& code) {
  // Only the system and generic categories hold errno values; other categories describe
  // themselves.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return os_error_text(code.value());
  }
  return code.message();
}

}  // namespace vellora
