// The command table is still empty: every command is unknown.
#include "shell/ipc.h"

namespace vellora {

bool invoke_handler(const platform::AppHandle&, platform::InvokeRequest&) { return false; }

}  // namespace vellora
