// The orderly quit, chosen from the tray menu.
#pragma once

#include "platform/app.h"

namespace vellora {

// Stops a recording session from going on, waits 250 ms, hides the windows
// and ends the application with status 0.
void graceful_quit(const platform::AppHandle& app);

}  // namespace vellora
