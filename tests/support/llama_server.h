// Helpers for tests that start llama-server, or the scripted stand-in for it
// (tests/support/programs/llama_standin.cpp), as a child process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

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

// Another program listening on a TCP port where llama-server should: it
// accepts connections, keeps what each sent, and answers every one with a
// chat reply of its own, so that anything it was asked would show.
//
//   auto stranger = ForeignListener::start("127.0.0.1", 8091);
//   ...
//   EXPECT_EQ((*stranger)->connections(), 0);
class ForeignListener {
 public:
  // The text its replies carry as the corrected text.
  static constexpr const char* kAnswer = "YABANCI SUNUCU";

  // `address` is an IPv4 or IPv6 text ("127.0.0.1", "0.0.0.0", "::",
  // "::ffff:127.0.0.1"); an IPv6 socket also takes IPv4. With `share_port`
  // it sets SO_REUSEPORT, as llama-server does, so that both can listen.
  static Result<std::unique_ptr<ForeignListener>> start(const std::string& address, std::uint16_t port,
                                                        bool share_port = false);
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  int connections() const { return connections_.load(); }
  // What the connections sent, one text each.
  std::vector<std::string> received() const;

 private:
  ForeignListener(int fd, int wake_read, int wake_write);
  void serve();

  int fd_;
  int wake_read_;
  int wake_write_;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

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
