// An in-memory clipboard for tests.
#include <mutex>

#include "platform/pasteboard.h"

namespace vellora::platform {
namespace {

std::mutex g_mutex;
std::optional<std::string> g_contents;

}  // namespace

namespace headless {

std::optional<std::string> clipboard_contents() {
  std::lock_guard lock(g_mutex);
  return g_contents;
}

void set_clipboard_contents(std::optional<std::string> text) {
  std::lock_guard lock(g_mutex);
  g_contents = std::move(text);
}

}  // namespace headless

namespace headless_backend {

Status set_clipboard_text(std::string_view text) {
  std::lock_guard lock(g_mutex);
  g_contents = std::string(text);
  return {};
}

Result<std::string> clipboard_text() {
  std::lock_guard lock(g_mutex);
  if (!g_contents) return fail("the clipboard holds no text");
  return *g_contents;
}

}  // namespace headless_backend
}  // namespace vellora::platform
