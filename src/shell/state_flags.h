// What dictation is doing, as the tray and the diagnostics report see it.
// Written only by the "dictation://status" listener of the tray.
#pragma once

#include <atomic>

namespace vellora::state_flags {

// A session is recording.
inline std::atomic<bool> RECORDING{false};
// Models are being loaded for a session.
inline std::atomic<bool> LOADING{false};

}  // namespace vellora::state_flags
