// Starts a tied child the way the program starts llama-server: from a worker
// thread that ends right after. Prints the child's process id on a line of
// its own, then waits until it is killed.
//
//   tied_parent PROGRAM [ARGS...]
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tied_parent PROGRAM [ARGS...]\n");
    return 2;
  }
  std::optional<vellora::process::Child> child;
  std::string error;
  std::thread worker([&] {
    auto started = vellora::process::Child::spawn(argv[1], std::vector<std::string>(argv + 2, argv + argc),
                                                  {.out = vellora::process::Stdio::Null, .tied = true});
    if (started) {
      child.emplace(std::move(*started));
    } else {
      error = started.error().long_form();
    }
  });
  worker.join();
  if (!child) {
    std::fprintf(stderr, "tied_parent: %s\n", error.c_str());
    return 1;
  }
  std::printf("%d\n", child->pid());
  std::fflush(stdout);
  while (true) ::pause();
}
