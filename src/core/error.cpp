#include "core/error.h"

namespace vellora {

std::string Error::long_form() const {
  std::string text = message_;
  for (const auto& cause : causes_) {
    text += ": ";
    text += cause;
  }
  return text;
}

}  // namespace vellora
