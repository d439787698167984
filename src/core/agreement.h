// Splits a partial transcription into the leading words that agree with the
// previous partial (stable) and the rest (unstable).
#pragma once

#include <span>
#include <string>
#include <utility>

namespace vellora::agreement {

// Both parts are slices of `current`. Words compare byte for byte.
std::pair<std::span<const std::string>, std::span<const std::string>> split_stable(
    std::span<const std::string> previous, std::span<const std::string> current);

}  // namespace vellora::agreement
