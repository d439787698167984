#include "platform/pasteboard.h"

#include "core/text.h"
#include "platform/backend.h"

namespace vellora::platform {

Status set_clipboard_text(std::string_view text) {
  // Other applications read the clipboard as C strings of UTF-8.
  if (text.find('\0') != std::string_view::npos) return fail("the text holds a NUL character");
  if (!text::is_valid_utf8(text)) return fail("the text is not valid UTF-8");
  return backend().pasteboard.set_clipboard_text(text);
}

Result<std::string> clipboard_text() { return backend().pasteboard.clipboard_text(); }

}  // namespace vellora::platform
