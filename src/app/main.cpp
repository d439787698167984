// The vellora executable: everything it does lives in the shell package.
#include <cstdio>
#include <cstdlib>

#include "shell/main.h"

int main() {
  // WebKit's DMA-BUF renderer sets up GL contexts and buffers in this
  // process to show what the page's process draws: about 5 MiB resident
  // without a GPU, for a page that renders the same without it. WebKit reads
  // the process environment itself, in this process and in the page's, so
  // the variable goes there, first, while no other thread runs to read the
  // environment meanwhile; a value the user chose stays.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  const int code = vellora::run_main();
  // Worker threads are detached and may still run: end the process without
  // running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
