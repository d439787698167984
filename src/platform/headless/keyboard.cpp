// Recorded typing for tests: nothing reaches a display.
#include "platform/headless/keyboard.h"

#include <mutex>

#include "platform/headless/backend.h"
#include "platform/keyboard.h"

namespace vellora::platform::headless {
namespace {

// All typing state sits behind one mutex, shared by every keyboard the back-end creates and by the
// test helpers; trusted starts true.
struct State {
  std::mutex mutex;
  std::vector<std::string> typed;
  int created = 0;
  std::optional<std::string> typing_error;
  bool trusted = true;
};

// A function-local static exists as soon as anything calls it, whatever order static
// initialisation runs in.
State& state() {
  static State s;
  return s;
}

class RecordingKeyboard : public Keyboard {
 public:
  Status type_text(std::string_view text) override {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // A set error fails the call before anything is recorded, so the failed text never shows up in
    // typed.
    if (s.typing_error) return fail(*s.typing_error);
    s.typed.emplace_back(text);
    return {};
  }
};

class RecordingKeyboards final : public KeyboardBackend {
 public:
  Result<std::unique_ptr<Keyboard>> create_keyboard() override {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // While untrusted, creation fails and is not counted in created.
    if (!s.trusted) return fail("the process is not trusted to send keyboard input");
    ++s.created;
    return std::make_unique<RecordingKeyboard>();
  }

  bool accessibility_trusted() override {
    // Each call to state() returns the same object, so the lock taken here covers the read.
    std::lock_guard lock(state().mutex);
    return state().trusted;
  }
};

}  // namespace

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

// Leaves trusted as it is; a test that changed it must set it back with set_accessibility_trusted.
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

KeyboardBackend& keyboard_backend() {
  static RecordingKeyboards keyboards;
  return keyboards;
}

}  // namespace vellora::platform::headless
