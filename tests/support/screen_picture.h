// A picture of the private X server's screen, kept as a test artefact.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace vellora::testing_support {

// Saves the whole screen of DISPLAY as `path` once `area` (an ImageMagick
// geometry: where the window lies, at the top left without a window
// manager) shows more than a few colours, as smoothed text does: once the
// window has painted its page. An error when it has not within `limit`.
Status save_screen_once_painted(const std::filesystem::path& path, const std::string& area,
                                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace vellora::testing_support
