// Recorded typing for tests: nothing reaches a display.
#include <mutex>

#include "platform/accessibility.h"
#include "platform/keyboard.h"

namespace vellora::platform {
namespace {

struct State {
  std::mutex mutex;
  std::vector<std::string> typed;
  int created = 0;
  std::optional<std::string> typing_error;
  bool trusted = true;
};

State& state() {
  static State s;
  return s;
}

class RecordingKeyboard : public Keyboard {
 public:
  Status type_text(std::string_view text) override {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.typing_error) return fail(*s.typing_error);
    s.typed.emplace_back(text);
    return {};
  }
};

}  // namespace

namespace headless {

std::vector<std::string> typed_texts() {
  std::lock_guard lock(state().mutex);
  return state().typed;
}

int keyboards_created() {
  std::lock_guard lock(state().mutex);
  return state().created;
}

void set_typing_error(std::optional<std::string> cause) {
  std::lock_guard lock(state().mutex);
  state().typing_error = std::move(cause);
}

void reset_keyboard() {
  std::lock_guard lock(state().mutex);
  state().typed.clear();
  state().created = 0;
  state().typing_error.reset();
}

void set_accessibility_trusted(bool trusted) {
  std::lock_guard lock(state().mutex);
  state().trusted = trusted;
}

}  // namespace headless

namespace headless_backend {

Result<std::unique_ptr<Keyboard>> create_keyboard() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.trusted) return fail("the process is not trusted to send keyboard input");
  ++s.created;
  return std::make_unique<RecordingKeyboard>();
}

bool accessibility_trusted() {
  std::lock_guard lock(state().mutex);
  return state().trusted;
}

}  // namespace headless_backend
}  // namespace vellora::platform
