#include "platform/keyboard.h"

#include "platform/accessibility.h"
#include "platform/backend.h"

namespace vellora::platform {

namespace linux_backend {
Result<std::unique_ptr<Keyboard>> create_keyboard();
bool accessibility_trusted();
}  // namespace linux_backend

namespace headless_backend {
Result<std::unique_ptr<Keyboard>> create_keyboard();
bool accessibility_trusted();
}  // namespace headless_backend

Result<std::unique_ptr<Keyboard>> create_keyboard() {
  return backend() == Backend::Headless ? headless_backend::create_keyboard() : linux_backend::create_keyboard();
}

bool accessibility_trusted() {
  return backend() == Backend::Headless ? headless_backend::accessibility_trusted()
                                        : linux_backend::accessibility_trusted();
}

}  // namespace vellora::platform
