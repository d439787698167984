#include "core/env.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "core/text.h"

namespace vellora::env {
namespace {

std::shared_mutex& lock() {
  static std::shared_mutex m;
  return m;
}

}  // namespace

std::optional<std::string> get(const char* name) {
  std::shared_lock guard(lock());
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> get_text(const char* name) {
  auto value = get(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool set(const char* name, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return false;
  std::unique_lock guard(lock());
  return ::setenv(name, std::string(value).c_str(), 1) == 0;
}

void unset(const char* name) {
  std::unique_lock guard(lock());
  ::unsetenv(name);
}

}  // namespace vellora::env
