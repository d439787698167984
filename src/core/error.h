// Errors are values: a message plus the chain of causes below it.
//
//   Error e = Error("whisper modeli yüklenemedi").caused_by("Failed to create a new whisper context.");
//   e.message()    -> "whisper modeli yüklenemedi"          (short form, what the window shows)
//   e.long_form()  -> "whisper modeli yüklenemedi: Failed …" (standard error, "dictation://error")
//
// With fmt, "{}" prints the short form and "{:#}" the long form.
#pragma once

#include <expected>
#include <system_error>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vellora {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Wraps a lower error: this error's causes become the lower error's
  // message followed by its own causes.
  Error caused_by(const Error& lower) && {
    causes_.push_back(lower.message_);
    causes_.insert(causes_.end(), lower.causes_.begin(), lower.causes_.end());
    return std::move(*this);
  }
  // A cause that is only a text (a library's or the system's description).
  Error caused_by(std::string cause) && {
    causes_.push_back(std::move(cause));
    return std::move(*this);
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // The message followed by each cause after ": ".
  std::string long_form() const;

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// A value or the error that kept it from being made. Marked [[nodiscard]] so
// that a failure cannot be dropped by accident; a caller that truly does not
// care says so with a (void) cast.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // What the monadic operations (and_then, transform, …) give back.
  Result(Base plain) : Base(std::move(plain)) {}  // NOLINT(google-explicit-constructor)

  // Compared as the plain values; without this, std::expected's "compare with
  // a value" overload would take a Result for the value and recurse.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};
using Status = Result<void>;

// The one way to fail: `return fail("message");`, `return fail(Error(…).caused_by(…));`
// and, to pass a lower error up unchanged, `return fail(lower.error());`.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// The system's description of an error number, as "Permission denied (os error 13)".
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& code);

}  // namespace vellora

template <>
struct fmt::formatter<vellora::Error> {
  bool alternate = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for vellora::Error");
    return it;
  }

  template <class Context>
  auto format(const vellora::Error& error, Context& ctx) const {
    return alternate ? fmt::format_to(ctx.out(), "{}", error.long_form())
                     : fmt::format_to(ctx.out(), "{}", error.message());
  }
};
