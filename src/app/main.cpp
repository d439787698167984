// The vellora executable: everything it does lives in the shell package.
#include <cstdio>
#include <cstdlib>

#include "audio/stderr_filter.h"
#include "core/stderr_relay.h"
#include "shell/main.h"

int main() {
  // Standard error through the relay for the whole run, before any thread
  // starts: the capture libraries' chatter stays out of it.
  vellora::vellora_audio::filter_library_chatter();
  const int code = vellora::run_main();
  // Worker threads are detached and may still run: end the process without
  // running static destructors under them, and so without atexit handlers.
  std::fflush(nullptr);
  vellora::stderr_relay::flush();
  std::_Exit(code);
}
