/*
 * Each accessor returns a reference into the one shell state, so every reader and writer of a flag
 * shares one atomic.
 */
#include "shell/state_flags.h"

#include "shell/shell_state.h"

namespace vellora::state_flags {

std::atomic<bool>& RECORDING() { return shell_state().tray.recording; }
std::atomic<bool>& LOADING() { return shell_state().tray.loading; }

}  // namespace vellora::state_flags

namespace vellora::tray {

std::atomic<bool>& MODEL_READY() { return shell_state().tray.model_ready; }

}  // namespace vellora::tray
