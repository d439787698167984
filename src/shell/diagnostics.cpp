#include "shell/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <exception>

#include <fmt/format.h>

#include "core/fd.h"
#include "core/locked.h"
#include "core/panic.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/system_tools.h"
#include "shell/home.h"

namespace vellora::diagnostics {
namespace {

namespace fs = std::filesystem;

// Process-wide and never destroyed: detached threads may still log while
// the process exits.
Locked<std::deque<std::string>>& ring() {
  static auto* lines = new Locked<std::deque<std::string>>();
  return *lines;
}

// The open log file, when there is one.
Locked<UniqueFd>& log_file() {
  static auto* fd = new Locked<UniqueFd>();
  return *fd;
}

std::string panic_entry(const PanicInfo& info) {
  return fmt::format("PANIK [{}] {} @ {}\n{}", info.thread.value_or("isimsiz"),
                     info.message.value_or("bilinmeyen panik"), info.location.empty() ? "?" : info.location,
                     info.stack_trace);
}

std::terminate_handler g_previous_terminate = nullptr;

// std::terminate: an exception escaped the main thread (or a thread not
// started by spawn_thread), or the runtime gave up. Reported like a panic,
// then the previous handler ends the process.
[[noreturn]] void on_terminate() {
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) {
    try {
      report_panic(panic_info_from(std::current_exception()));
    } catch (...) {
    }
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

fs::path log_path() { return home_dir() / "Library/Logs/Vellora/vellora.log"; }

std::string now_iso() {
  auto out = process::run("date", {"+%Y-%m-%d %H:%M:%S"});
  if (!out) return {};
  return std::string(text::trim(text::to_valid_utf8(out->out)));
}

void log(std::string_view message) {
  try {
    std::string line = fmt::format("[{}] {}", now_iso(), message);
    {
      auto lines = ring().lock();  // a broken mark changes nothing for a list of texts
      if (lines->size() >= RING_CAPACITY) lines->pop_front();
      lines->push_back(line);
    }
    auto fd = log_file().lock();
    if (*fd) {
      line += '\n';
      (void)write_all(fd->get(), line);  // on failure the line is kept in the ring only
    }
  } catch (...) {
    // Logging never fails its caller, the panic handler least of all.
  }
}

std::vector<std::string> recent_logs() {
  auto lines = ring().lock();
  return {lines->begin(), lines->end()};
}

void init() {
  const fs::path path = log_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > ROTATE_ABOVE_BYTES) {
    fs::path previous = path;
    previous += ".1";
    (void)::rename(path.c_str(), previous.c_str());
  }

  // O_NONBLOCK: a FIFO in the log's place fails at once instead of hanging
  // start-up; regular files ignore it.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
  *log_file().lock() = std::move(fd);
  log(fmt::format("=== Vellora {} başladı — {} ===", VERSION, now_iso()));
}

void install_panic_hook() {
  PanicHook previous = take_panic_hook();
  set_panic_hook([previous = std::move(previous)](const PanicInfo& info) {
    log(panic_entry(info));
    previous(info);
  });
  std::terminate_handler before = std::set_terminate(on_terminate);
  // Installing twice must not make the handler call itself.
  if (before != on_terminate) g_previous_terminate = before;
}

Status open_log_folder() {
  const fs::path folder = log_path().parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  return platform::start_tool("open", {folder.string()});
}

}  // namespace vellora::diagnostics
