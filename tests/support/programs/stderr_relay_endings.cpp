// Prints through the standard-error relay and ends one of the ways a
// process ends; the relay's test reads what reaches the real standard error.
//
//   stderr_relay_endings return|flush-exit|abort|panic|exec|child
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "core/panic.h"
#include "core/process.h"
#include "core/stderr_relay.h"

int main(int argc, char** argv) {
  using namespace vellora;
  const std::string_view ending = argc > 1 ? argv[1] : "";
  stderr_relay::drop_lines([](std::string_view line) { return line.starts_with("chatter"); });
  for (int i = 0; i < 1000; ++i) {
    fmt::print(stderr, "[test] line {}\n", i);
    if (i % 100 == 0) std::fprintf(stderr, "chatter to leave out\n");
  }
  if (ending == "return") {
    fmt::print(stderr, "[test] unfinished");
    return 0;
  }
  if (ending == "flush-exit") {
    fmt::print(stderr, "[test] unfinished");
    std::fflush(nullptr);
    stderr_relay::flush();
    std::_Exit(0);
  }
  if (ending == "abort") {
    fmt::print(stderr, "[test] before abort\n");
    std::abort();
  }
  if (ending == "panic") {
    spawn_thread("worker", [] { panic("[test] panicked"); }).join();
    std::_Exit(101);
  }
  if (ending == "exec") {
    stderr_relay::Bypass real_stderr;
    ::execl("/bin/sh", "sh", "-c", "echo '[test] from the new program' >&2", nullptr);
    return 1;
  }
  if (ending == "child") {
    // It outlives us and writes after we are gone.
    auto child = process::Child::spawn("sh", {"-c", "sleep 0.3; echo '[test] from a child' >&2"}, {});
    std::fflush(nullptr);
    stderr_relay::flush();
    std::_Exit(child ? 0 : 1);
  }
  return 2;
}
