// The vellora executable: everything it does lives in the shell package.
#include <cstdio>
#include <cstdlib>

#include "core/memory.h"
#include "shell/main.h"

int main() {
  vellora::memory::use_one_arena();
  const int code = vellora::run_main();
  // Worker threads are detached and may still run: end the process without
  // running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
