#include "shell/home.h"

#include <cstdlib>

#include "core/text.h"

namespace vellora {

std::filesystem::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !text::is_valid_utf8(home)) return ".";
  return home;
}

}  // namespace vellora
