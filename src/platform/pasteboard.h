// The desktop's clipboard as UTF-8 text.
//
// On X11 this is the CLIPBOARD selection. The process owns it after a
// successful set_clipboard_text, and a thread of the platform layer answers
// other applications' requests for it (large texts in increments) until
// another application takes it over. Without a clipboard manager the text
// is gone when the process ends; with one, it is handed over at the end.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vellora::platform {

// Puts the text on the clipboard. A text holding a NUL byte or bytes that are
// not valid UTF-8 is refused, and the clipboard keeps what it held.
Status set_clipboard_text(std::string_view text);

// The clipboard's text. An error when it holds no text or cannot be read.
Result<std::string> clipboard_text();

// What a back-end provides for this service (platform/backend.h).
class PasteboardBackend {
 public:
  virtual ~PasteboardBackend() = default;
  // The text arrives checked: valid UTF-8 without a NUL character.
  virtual Status set_clipboard_text(std::string_view text) = 0;
  virtual Result<std::string> clipboard_text() = 0;
};

}  // namespace vellora::platform
