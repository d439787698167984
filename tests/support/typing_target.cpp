/*
 * Drives a window program on an X display through two files in its own temporary folder. The
 * program writes a ready file holding its window id and the PID of the process that appends
 * received bytes to a typed file. launch polls for the ready file, then asks xdotool which client
 * owns the window, and reading text is a plain file read. stop ends the spawned child and waits
 * for the reader, which may be a different process, to vanish. X tools run under env, so DISPLAY
 * is set for them alone.
 */
#include "support/typing_target.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/xvfb_server.h"

namespace vellora::testing_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Running, and not a zombie waiting for a parent that does not reap.
bool alive(pid_t pid) {
  // Signal 0 only checks that the PID exists, and a zombie still passes, so the state letter in
  // /proc/PID/stat is read too.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state follows the last ')' and one space, because the command name in parentheses may
  // itself contain ')'; e.g. "42 (cat) S ..." gives 'S'.
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

}  // namespace

Result<process::Output> run_x_tool(const std::string& display, const std::string& tool,
                                   const std::vector<std::string>& args) {
  std::vector<std::string> all = {"DISPLAY=" + display, tool};
  all.insert(all.end(), args.begin(), args.end());
  return process::run("env", all);
}

Result<std::unique_ptr<TypingTarget>> TypingTarget::start(const std::string& display) {
  // The script writes ready.tmp and renames it into place, so launch never reads a half-written
  // ready file. The terminal sits at the screen's top left, 80 columns by 10 rows.
  return launch(display, "xterm", [&](const std::string& ready, const std::string& typed) {
    // Raw mode without echo: every byte goes to the file as it arrives. The
    // window id and the reader's PID (the shell becomes cat) are written
    // once the terminal is set up.
    const std::string script = "stty raw -echo; : > '" + typed + "'; printf '%s %s' \"$WINDOWID\" \"$$\" > '" +
                               ready + ".tmp'; mv '" + ready + ".tmp' '" + ready + "'; exec cat >> '" + typed + "'";
    return std::vector<std::string>{"xterm", "-display", display, "-u8", "-geometry", "80x10+0+0", "-e", "sh", "-c",
                                     script};
  });
}

Result<std::unique_ptr<TypingTarget>> TypingTarget::start_program(const std::string& display,
                                                                  const std::string& program,
                                                                  const std::vector<std::string>& options) {
  return launch(display, program, [&](const std::string& ready, const std::string& typed) {
    std::vector<std::string> argv{"env", "DISPLAY=" + display, program};
    argv.insert(argv.end(), options.begin(), options.end());
    // The ready and typed paths come last, after the caller's options, as the protocol expects.
    argv.insert(argv.end(), {ready, typed});
    return argv;
  });
}

Result<std::unique_ptr<TypingTarget>> TypingTarget::launch(
    const std::string& display, const std::string& what,
    const std::function<std::vector<std::string>(const std::string& ready, const std::string& typed)>& command) {
  // The process inside the window may outlive the window for a moment; as
  // its subreaper this process can reap it instead of leaving a zombie.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Plain new rather than make_unique, because the constructor is private.
  std::unique_ptr<TypingTarget> target(new TypingTarget(display));
  const fs::path typed = target->dir_.path() / "typed";
  const fs::path ready = target->dir_.path() / "ready";
  std::vector<std::string> argv = command(ready.string(), typed.string());
  const std::string program = argv.front();
  argv.erase(argv.begin());
  auto child = spawn_test_child(program, argv,
                                {.in = process::Stdio::Null, .out = process::Stdio::Null, .err = process::Stdio::Null});
  if (!child) return fail(Error("cannot start " + what).caused_by(child.error()));
  target->child_.emplace(std::move(*child));

  const auto deadline = Clock::now() + 20s;
  // Polls every 20 ms for up to 20 s; a child that has already ended fails at once instead of
  // waiting out the deadline.
  while (!fs::exists(ready)) {
    if (Clock::now() > deadline) return fail(what + " did not come up in time");
    auto ended = target->child_->try_wait();
    if (ended && *ended) return fail(what + " ended at start");
    std::this_thread::sleep_for(20ms);
  }
  std::istringstream fields(read_file(ready));
  fields >> target->window_ >> target->reader_pid_;
  // An empty window id or a non-positive PID means the ready file did not hold two readable
  // fields.
  if (target->window_.empty() || target->reader_pid_ <= 0) return fail(what + " did not report its window");
  auto owner = run_x_tool(display, "xdotool", {"getwindowpid", target->window_});
  // When xdotool fails or prints no number, atoi gives 0, and the spawned child's PID stands in as
  // the owning client.
  target->client_pid_ = owner && owner->status.success() ? std::atoi(owner->out.c_str()) : 0;
  if (target->client_pid_ <= 0) target->client_pid_ = target->child_->pid();
  return target;
}

TypingTarget::TypingTarget(std::string display) : display_(std::move(display)) {}

TypingTarget::~TypingTarget() { stop(); }

Status TypingTarget::focus() {
  auto out = run_x_tool(display_, "xdotool", {"windowfocus", "--sync", window_});
  if (!out) return fail(out.error());
  if (!out->status.success()) return fail("xdotool windowfocus failed: " + out->err);
  return {};
}

std::string TypingTarget::text() const { return read_file(dir_.path() / "typed"); }

// Rereads the file every 20 ms and compares only the byte count, not the content; e.g. with 10
// bytes expected, waiting ends as soon as 10 have arrived.
std::string TypingTarget::wait_for_text(std::size_t bytes, std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  std::string seen = text();
  while (seen.size() < bytes && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    seen = text();
  }
  // Anything typed beyond what was expected shows up too.
  std::this_thread::sleep_for(150ms);
  return text();
}

std::string TypingTarget::side_file(const std::string& suffix) const {
  return read_file(dir_.path() / ("typed" + suffix));
}

void TypingTarget::clear() {
  std::error_code ignored;
  // Truncating in place keeps the same file the reader writes to; a failure, e.g. a missing file,
  // is ignored.
  fs::resize_file(dir_.path() / "typed", 0, ignored);
}

void TypingTarget::stop() {
  // stopped_ makes this run once, so the destructor does nothing more after an explicit stop.
  if (stopped_ || !child_) return;
  stopped_ = true;
  stop_child(*child_);
  // The terminal hangs up on the process inside it; wait until it is gone.
  const auto deadline = Clock::now() + 5s;
  while (alive(reader_pid_) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (alive(reader_pid_)) ::kill(reader_pid_, SIGKILL);
  // The reader is reaped here because launch made this process a subreaper; when the reader is the
  // spawned child itself, it is skipped.
  if (reader_pid_ != child_->pid()) ::waitpid(reader_pid_, nullptr, 0);
}

ProcessPause::ProcessPause(pid_t pid, std::function<void()> moment, std::chrono::milliseconds length)
    : thread_([pid, moment = std::move(moment), length] {
        // moment runs on the pause thread and holds it until the chosen point; the process then
        // stays stopped for length before SIGCONT.
        moment();
        ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(length);
        ::kill(pid, SIGCONT);
      }) {}

// Joining waits for the whole wait, stop and resume, so the resume has been sent once the object
// is gone.
ProcessPause::~ProcessPause() { thread_.join(); }

}  // namespace vellora::testing_support
