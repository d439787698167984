// Texts the speech recogniser produces without real speech: subtitle
// credits, thanks for watching, requests to subscribe (Turkish and English),
// and texts too short to be speech. The dictation session drops them.
#pragma once

#include <string>
#include <string_view>

namespace vellora::hallucination {

// The comparison form: Turkish letters folded to ASCII, ASCII lower case,
// every other character a word break, words joined by single spaces.
std::string normalize(std::string_view text);

// True when the text is to be dropped.
bool is_hallucination(std::string_view text);

}  // namespace vellora::hallucination
