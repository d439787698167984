// libFuzzer target for the settings reader; built and run by
// scripts/fuzz-settings (needs clang 19 or later for <expected>).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "settings_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem =
      vellora::fuzz::check_settings_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
