// A typing process of its own, as the program is one: types each argument
// into the focused window with a new synthesiser, writing "typed (N ms)" on
// a line after each, then waits. SIGTERM ends it in order (the bound keys given
// back, as at every orderly end of the program); SIGKILL leaves them bound.
//
//   typing_process TEXT...
#include <signal.h>

#include <chrono>
#include <cstdio>

#include "platform/keyboard.h"

int main(int argc, char** argv) {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  for (int i = 1; i < argc; ++i) {
    auto keyboard = vellora::platform::create_keyboard();
    if (!keyboard) {
      std::fprintf(stderr, "typing_process: %s\n", keyboard.error().long_form().c_str());
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    if (auto typed = (*keyboard)->type_text(argv[i]); !typed) {
      std::fprintf(stderr, "typing_process: %s\n", typed.error().long_form().c_str());
      return 1;
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("typed (%.1f ms)\n", took.count());
    std::fflush(stdout);
  }
  int signal = 0;
  sigwait(&ending, &signal);
  vellora::platform::give_back_bound_keys();
  return 0;
}
