/*
 * Finds processes and threads by listing the numeric entries of /proc and /proc/self/task and
 * reading small text files under each one: environ, stat, comm, status and smaps_rollup. Every
 * query scans afresh, so a process that ends midway reads as empty and drops out of the match. The
 * waiting helpers repeat a scan until nothing matches or the limit passes.
 */
#include "support/process_scan.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/wait.h"

namespace vellora::testing_support {
namespace {

namespace fs = std::filesystem;

// The numbered entries of a folder: the processes under /proc, the threads
// under /proc/self/task.
std::vector<pid_t> numbered_entries(const fs::path& dir) {
  // Only names made wholly of digits are kept, which skips entries such as self under /proc; with
  // the error_code overload, a folder that cannot be opened yields an empty list.
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    found.push_back(std::stoi(name));
  }
  return found;
}

// Answers an empty string when the file cannot be opened, for example when the process ended after
// it was listed.
std::string first_line_of(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

fs::path proc(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

// Takes the first line that starts with key and parses the rest with stol, which skips the leading
// blanks and stops at the unit: "VmRSS:   1234 kB" gives 1234. A missing key or an unreadable file
// gives -1.
long field_kib(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

}  // namespace

std::vector<ProcessInfo> processes_with_env(const std::string& entry) {
  std::vector<ProcessInfo> found;
  for (pid_t pid : numbered_entries("/proc")) {
    if (pid == ::getpid()) continue;
    const std::string all = read_file(proc(pid) / "environ");
    // environ holds entries separated by NUL bytes. Each entry is compared whole, so "HOME=/t"
    // does not match "HOME=/t2", and an empty environment never matches.
    std::size_t start = 0;
    bool match = false;
    while (start < all.size() && !match) {
      std::size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      match = all.compare(start, end - start, entry) == 0;
      start = end + 1;
    }
    if (match) found.push_back({pid, first_line_of(proc(pid) / "comm")});
  }
  return found;
}

std::vector<ProcessInfo> wait_processes_gone(const std::string& entry, std::chrono::milliseconds limit) {
  // One scan runs before the deadline is checked, so a zero limit still answers the current state;
  // later scans come every 100 ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = processes_with_env(entry);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = processes_with_env(entry);
  }
  return left;
}

std::vector<pid_t> children_of(pid_t parent, const std::string& program) {
  std::vector<pid_t> found;
  for (pid_t pid : numbered_entries("/proc")) {
    // pid (comm) state ppid ...
    const std::string line = first_line_of(proc(pid) / "stat");
    // The short name sits in parentheses and may hold parentheses itself, so the last ')' closes
    // it: "7 (a) b) S 3" gives comm "a) b", state S, parent 3.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // The kernel keeps at most 15 bytes of a name, so program is cut the same way before
    // comparing; an empty program accepts every child.
    if (ppid == parent && (program.empty() || comm == program.substr(0, 15))) found.push_back(pid);
  }
  return found;
}

std::vector<pid_t> thread_ids() { return numbered_entries("/proc/self/task"); }

std::size_t thread_count() { return thread_ids().size(); }

std::vector<pid_t> threads_not_in(const std::vector<pid_t>& before) {
  std::vector<pid_t> started;
  for (pid_t tid : thread_ids()) {
    if (std::find(before.begin(), before.end(), tid) == before.end()) started.push_back(tid);
  }
  return started;
}

std::vector<pid_t> threads_named(const std::string& name) {
  std::vector<pid_t> found;
  for (pid_t tid : thread_ids()) {
    if (first_line_of(fs::path("/proc/self/task") / std::to_string(tid) / "comm") == name.substr(0, 15)) {
      found.push_back(tid);
    }
  }
  return found;
}

bool wait_threads_gone(const std::vector<std::string>& names, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        // True only when no name has a live thread; an empty list of names is satisfied at once.
        for (const auto& name : names) {
          if (!threads_named(name).empty()) return false;
        }
        return true;
      },
      limit);
}

long resident_kib(pid_t pid) { return field_kib(proc(pid) / "status", "VmRSS:"); }

long proportional_kib(pid_t pid) { return field_kib(proc(pid) / "smaps_rollup", "Pss:"); }

}  // namespace vellora::testing_support
