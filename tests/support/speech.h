// Speech for tests, made by espeak-ng: 16 kHz mono samples, as the
// microphone delivers them to the pipeline.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"

namespace vellora::testing_support {

// `text` spoken by espeak-ng's `voice` ("en", "tr", …), resampled by sox.
Result<std::vector<float>> speak(std::string_view text, std::string_view voice = "en");

}  // namespace vellora::testing_support
