// The program's children that must not outlive it (the corrector's
// llama-server, started tied to us): every orderly way out ends them first,
// so that nothing of this run keeps the port or the model's memory.
//
//   child_processes::end_before_exit("[quit]");   // then exit, or exec the new program
#pragma once

#include <string_view>

namespace vellora::child_processes {

// Kills and reaps every tied child (process::end_tied_children) and says so
// once per child, on standard error and in the log:
// "[quit] llama-server kapatıldı (pid 4242)". Then waits for a call into the
// capture library in progress (at most audio::library::kEndWait) and lets no
// other start: after a failed exec, audio::library::release() lets them
// start again. Last, gives back the spare keys that typing keeps bound
// (platform::give_back_bound_keys), quietly.
void end_before_exit(std::string_view topic);

}  // namespace vellora::child_processes
