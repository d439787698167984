/*
 * Sends text to the clipboard through the platform layer and reads it back by running pbpaste,
 * giving none on any failure.
 */
#include "shell/clipboard.h"

#include "core/text.h"
#include "platform/pasteboard.h"
#include "platform/system_tools.h"

namespace vellora::clipboard {

void copy(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return;
  (void)platform::set_clipboard_text(text);
}

std::optional<std::string> read() {
  auto output = platform::run_tool("pbpaste", {});
  if (!output || !output->status.success()) return std::nullopt;
  // Invalid bytes give none; they are not repaired.
  if (!text::is_valid_utf8(output->out)) return std::nullopt;
  return std::move(output->out);
}

}  // namespace vellora::clipboard
