#include "platform/pasteboard.h"

#include "core/text.h"
#include "platform/backend.h"

namespace vellora::platform {

namespace linux_backend {
Status set_clipboard_text(std::string_view text);
Result<std::string> clipboard_text();
}  // namespace linux_backend

namespace headless_backend {
Status set_clipboard_text(std::string_view text);
Result<std::string> clipboard_text();
}  // namespace headless_backend

Status set_clipboard_text(std::string_view text) {
  // Other applications read the clipboard as C strings of UTF-8.
  if (text.find('\0') != std::string_view::npos) return fail("the text holds a NUL character");
  if (!text::is_valid_utf8(text)) return fail("the text is not valid UTF-8");
  return backend() == Backend::Headless ? headless_backend::set_clipboard_text(text)
                                        : linux_backend::set_clipboard_text(text);
}

Result<std::string> clipboard_text() {
  return backend() == Backend::Headless ? headless_backend::clipboard_text() : linux_backend::clipboard_text();
}

}  // namespace vellora::platform
