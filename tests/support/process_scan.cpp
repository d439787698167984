#include "support/process_scan.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace vellora::testing_support {

std::vector<ProcessInfo> processes_with_env(const std::string& entry) {
  std::vector<ProcessInfo> found;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::ifstream environ(dir.path() / "environ", std::ios::binary);
    if (!environ) continue;
    const std::string all((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    bool match = false;
    while (start < all.size() && !match) {
      std::size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      match = all.compare(start, end - start, entry) == 0;
      start = end + 1;
    }
    if (!match) continue;
    std::ifstream comm(dir.path() / "comm");
    ProcessInfo info{pid, {}};
    std::getline(comm, info.name);
    found.push_back(std::move(info));
  }
  return found;
}

std::vector<ProcessInfo> wait_processes_gone(const std::string& entry, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = processes_with_env(entry);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = processes_with_env(entry);
  }
  return left;
}

namespace {

long field_kib(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

}  // namespace

long resident_kib(pid_t pid) { return field_kib("/proc/" + std::to_string(pid) + "/status", "VmRSS:"); }

long proportional_kib(pid_t pid) { return field_kib("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss:"); }

}  // namespace vellora::testing_support
