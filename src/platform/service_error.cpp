/*
 * Builds the debugging form: `FailedToRegister` with detail `a"b` gives
 * `FailedToRegister("a\"b")`; without a detail only the kind is returned.
 */
#include "platform/service_error.h"

namespace vellora::platform {

std::string ServiceError::debug() const {
  if (!detail) return kind;
  std::string out = kind + "(\"";
  for (char c : *detail) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += "\")";
  return out;
}

}  // namespace vellora::platform
