// The flags read across the shell: what dictation is doing, as the tray and
// the diagnostics report see it (written only by the "dictation://status"
// listener of the tray), and whether a speech model file is available
// (written by setup, model downloads, selection and deletion; read by the
// tray). They live in the shell state (shell/shell_state.h).
#pragma once

#include <atomic>

namespace vellora::state_flags {

// A session is recording.
std::atomic<bool>& RECORDING();
// Models are being loaded for a session.
std::atomic<bool>& LOADING();

}  // namespace vellora::state_flags

namespace vellora::tray {

// A speech model file is available.
std::atomic<bool>& MODEL_READY();

}  // namespace vellora::tray
