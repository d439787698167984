#include "platform/keyboard.h"

#include "platform/accessibility.h"
#include "platform/backend.h"

namespace vellora::platform {

Result<std::unique_ptr<Keyboard>> create_keyboard() { return backend().keyboard.create_keyboard(); }

void give_back_bound_keys() { backend().keyboard.give_back_bound_keys(); }

bool accessibility_trusted() { return backend().keyboard.accessibility_trusted(); }

}  // namespace vellora::platform
