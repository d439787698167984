// The error value of a platform service (global shortcuts, …): a kind and an
// optional detail, with a debugging form like "FailedToRegister(\"…\")".
//
//   fmt::format("kısayol kaydedilemedi: {:?}", err)   // debugging form
//   fmt::format("{}", err)                            // readable text
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

namespace vellora::platform {

struct ServiceError {
  std::string kind;                   // "UnsupportedKey", "FailedToRegister", …
  std::optional<std::string> detail;  // the token, the system's reason, …
  std::string text;                   // readable form

  // "Kind" or "Kind(\"detail\")", quotes and backslashes in the detail escaped.
  std::string debug() const;

  bool operator==(const ServiceError&) const = default;
};

}  // namespace vellora::platform

template <>
struct fmt::formatter<vellora::platform::ServiceError> {
  bool debug = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for ServiceError");
    return it;
  }

  template <class Context>
  auto format(const vellora::platform::ServiceError& e, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", debug ? e.debug() : e.text);
  }
};
