/*
 * Resolves the home folder from HOME, falling back to the working directory.
 */
#include "shell/home.h"

#include "core/env.h"

namespace vellora {

std::filesystem::path home_dir() {
  auto home = env::get_text("HOME");
  if (!home) return ".";
  return *home;
}

}  // namespace vellora
