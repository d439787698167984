// The window's commands: every request of the page's `invoke` arrives here
// on the event-loop thread.
#pragma once

#include "platform/app.h"
#include "platform/ipc.h"

namespace vellora {

// Answers the request and returns true when the command is known; false
// leaves it to the shell, which rejects it as an unknown command.
bool invoke_handler(const platform::AppHandle& app, platform::InvokeRequest& request);

}  // namespace vellora
