// The three looks of the tray icon.
#pragma once

namespace vellora::tray {

enum class State { Idle, Recording, Loading };

}  // namespace vellora::tray
