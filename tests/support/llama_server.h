// Helpers for tests that start llama-server, or the scripted stand-in for it
// (tests/support/programs/llama_standin.cpp), as a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace vellora::testing_support {

// A TCP port on 127.0.0.1 that was free a moment ago (the system's choice),
// so that stand-in tests can run side by side.
std::uint16_t free_loopback_port();

// The stand-in program for llama-server.
std::filesystem::path llama_standin_path();

// llama-server as the set-up builds it, and the random-weight model the
// build generates for it.
std::filesystem::path llama_server_path();
std::filesystem::path llama_test_model_path();

// Whether a process with this id exists, a zombie included.
bool process_exists(pid_t pid);

// Waits until no process with this id exists; false when it still does
// after `limit`.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit);

// Changes the working directory for the length of a scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace vellora::testing_support
