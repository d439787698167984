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

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// The system's description of an error number, as "Permission denied (os error 13)".
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& code);
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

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
