// Types text into whatever application holds the keyboard focus.
#pragma once

#include <string_view>

#include "core/error.h"

namespace vellora::injector {

// Types one space and then the text exactly as given (its outer white space
// included), through a keyboard synthesiser created for this call alone. A
// text that is empty or only white space types nothing and creates nothing.
Status type_text(std::string_view text);

}  // namespace vellora::injector
