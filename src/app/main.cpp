// The vellora executable: everything it does lives in the shell package.
#include <cstdio>
#include <cstdlib>

#include "audio/stderr_filter.h"
#include "core/env.h"
#include "core/memory.h"
#include "core/stderr_relay.h"
#include "shell/main.h"

int main() {
  vellora::memory::use_one_arena();
  // WebKit's DMA-BUF renderer sets up GL contexts and buffers in this
  // process to show what the page's process draws: about 5 MiB resident
  // without a GPU, for a page that renders the same without it. WebKit reads
  // the process environment itself, in this process and in the page's, so
  // the variable goes there, first, while no other thread runs to read the
  // environment meanwhile; a value the user chose stays.
  if (!vellora::env::get("WEBKIT_DISABLE_DMABUF_RENDERER")) {
    vellora::env::set_process_environment("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  }
  // Standard error through the relay for the whole run, before any thread
  // starts: the capture libraries' chatter stays out of it.
  vellora::audio::filter_library_chatter();
  const int code = vellora::run_main();
  // The application's threads have ended with its loop and nothing of ours
  // holds it any more. What may still run lives as long as the process by
  // design (the fork thread that tied children need, standard error's relay,
  // the clipboard's owner, the command runtime) or is a start, stop or
  // download worker finishing its last step: end the process without running
  // static destructors under them, and so without atexit handlers.
  std::fflush(nullptr);
  vellora::stderr_relay::flush();
  std::_Exit(code);
}
