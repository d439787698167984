// The process environment, read and written under one process-wide lock
// that readers share: setup, the model selection and the speech-language
// command change VELLORA_ variables while other threads read them, and
// getenv/setenv themselves are not safe against each other.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellora::env {

// The value, or none when the variable is unset.
std::optional<std::string> get(const char* name);

// The value when it is set and valid UTF-8 ("valid Unicode"), else none.
std::optional<std::string> get_text(const char* name);

// Sets the variable. A value holding a NUL byte cannot be placed in the
// environment: nothing changes and the answer is false.
bool set(const char* name, std::string_view value);

void unset(const char* name);

}  // namespace vellora::env
