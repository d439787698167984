// The user's home folder, as the files under ~/Library are found from it.
#pragma once

#include <filesystem>

namespace vellora {

// The value of HOME; "." when it is unset or not valid UTF-8, so that the
// paths built on it become relative to the working directory.
std::filesystem::path home_dir();

}  // namespace vellora
