// The vellora executable: everything it does lives in the shell package.
#include <cstdio>
#include <cstdlib>

#include "core/env.h"
#include "shell/main.h"

int main() {
  // WebKit's DMA-BUF renderer sets up GL contexts and buffers in this
  // process to show what the page's process draws: about 5 MiB resident
  // without a GPU, for a page that renders the same without it. Set first,
  // while no other thread runs and before GTK and WebKit read it; a value
  // the user chose stays.
  if (!vellora::env::get("WEBKIT_DISABLE_DMABUF_RENDERER")) vellora::env::set("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  const int code = vellora::run_main();
  // Worker threads are detached and may still run: end the process without
  // running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
