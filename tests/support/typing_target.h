// A window that receives typed text, for tests of keyboard input. By
// default an xterm whose terminal is in raw mode and copies every byte it
// receives into a file at once, without waiting for Enter (Return arrives as
// CR). Stopped by PID when the object goes, with the process inside it.
//
//   auto target = TypingTarget::start(xvfb->display());
//   ASSERT_TRUE(target);
//   ASSERT_TRUE((*target)->focus());
//   ... type ...
//   EXPECT_EQ((*target)->wait_for_text(expected.size()), expected);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/process.h"
#include "support/temp_home.h"

namespace vellora::testing_support {

class TypingTarget {
 public:
  static Result<std::unique_ptr<TypingTarget>> start(const std::string& display);

  // Any other window program that follows the same protocol: started as
  // `program [OPTIONS...] READY_FILE TYPED_FILE`, it appends every character
  // it receives to TYPED_FILE and, once it can receive keys, writes
  // "<window id> <pid of the process that writes TYPED_FILE>" to READY_FILE
  // (by renaming a finished file into place).
  static Result<std::unique_ptr<TypingTarget>> start_program(const std::string& display, const std::string& program,
                                                             const std::vector<std::string>& options = {});
  ~TypingTarget();
  TypingTarget(const TypingTarget&) = delete;
  TypingTarget& operator=(const TypingTarget&) = delete;

  // Gives the window the keyboard focus and waits until it has it.
  Status focus();

  // What the window has received so far.
  std::string text() const;

  // Waits until at least `bytes` bytes have arrived (or `limit` has passed)
  // and a short moment more without change, then answers what arrived.
  std::string wait_for_text(std::size_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Forgets what arrived so far.
  void clear();

  // What the program wrote to a file of its own beside TYPED_FILE, named
  // TYPED_FILE + `suffix` (empty when there is none).
  std::string side_file(const std::string& suffix) const;

  pid_t pid() const { return child_->pid(); }
  // The process inside the terminal that writes the file.
  pid_t reader_pid() const { return reader_pid_; }
  // The X client that owns the window and handles its keys (its
  // _NET_WM_PID): the terminal, the program, or the browser's main process.
  pid_t client_pid() const { return client_pid_; }

  // Stops the terminal and waits until the process inside it has ended too.
  void stop();

 private:
  explicit TypingTarget(std::string display);
  // Starts `command` (given the ready and typed files) and waits for it.
  static Result<std::unique_ptr<TypingTarget>> launch(
      const std::string& display, const std::string& what,
      const std::function<std::vector<std::string>(const std::string& ready, const std::string& typed)>& command);

  std::string display_;
  TempDir dir_;
  std::optional<process::Child> child_;
  std::string window_;
  pid_t reader_pid_ = -1;
  pid_t client_pid_ = -1;
  bool stopped_ = false;
};

// Stops a process (SIGSTOP) once `moment` has returned, on a thread of its
// own, and lets it go on (SIGCONT) `length` later; the object's end waits
// for that.
class ProcessPause {
 public:
  ProcessPause(pid_t pid, std::function<void()> moment, std::chrono::milliseconds length);
  ~ProcessPause();
  ProcessPause(const ProcessPause&) = delete;
  ProcessPause& operator=(const ProcessPause&) = delete;

 private:
  std::thread thread_;
};

// Runs an X client tool (xdotool, xclip, ...) against `display` and waits.
Result<process::Output> run_x_tool(const std::string& display, const std::string& tool,
                                   const std::vector<std::string>& args);

}  // namespace vellora::testing_support
