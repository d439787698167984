// An in-memory clipboard for tests.
#include "platform/headless/pasteboard.h"

#include <mutex>

#include "platform/headless/backend.h"
#include "platform/pasteboard.h"

namespace vellora::platform::headless {
namespace {

std::mutex g_mutex;
// An empty optional means the clipboard holds no text, which differs from holding an empty string:
// clipboard_text fails for the first and returns "" for the second.
std::optional<std::string> g_contents;

class MemoryPasteboard final : public PasteboardBackend {
 public:
  Status set_clipboard_text(std::string_view text) override {
    std::lock_guard lock(g_mutex);
    g_contents = std::string(text);
    return {};
  }

  Result<std::string> clipboard_text() override {
    std::lock_guard lock(g_mutex);
    if (!g_contents) return fail("the clipboard holds no text");
    return *g_contents;
  }
};

}  // namespace

std::optional<std::string> clipboard_contents() {
  std::lock_guard lock(g_mutex);
  return g_contents;
}

// Passing nullopt empties the clipboard, so the next clipboard_text fails and an unscripted
// pbpaste exits with status 1.
void set_clipboard_contents(std::optional<std::string> text) {
  std::lock_guard lock(g_mutex);
  g_contents = std::move(text);
}

PasteboardBackend& pasteboard_backend() {
  static MemoryPasteboard pasteboard;
  return pasteboard;
}

}  // namespace vellora::platform::headless
