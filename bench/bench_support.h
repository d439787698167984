// Small helpers shared by the benchmark programs.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::bench {

inline bool quick_mode(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) return true;
  }
  return false;
}

// Peak resident memory of the process so far, in KiB.
inline long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Minor page faults of the process so far (pages it touched for the first
// time, memory the allocator got from the system included).
inline long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Current resident memory, in KiB.
inline long current_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

using Clock = std::chrono::steady_clock;

inline double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The middle value; of an even count, the mean of the two middle values.
// `values` must not be empty.
inline double median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  if (values.size() % 2 == 1) return *middle;
  return (*std::max_element(values.begin(), middle) + *middle) / 2;
}

// A fresh folder under the temporary folder, removed with its contents when
// the object goes. A benchmark without one has nowhere to work: it stops.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view name) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("vellora-bench-" + std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "no temporary folder for %s\n", pattern.c_str());
      std::exit(1);
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// `bytes` of mt19937_64 numbers from `seed`, written 1 MiB at a time: a
// model-sized file that does not compress. False when it cannot be written.
inline bool write_random_file(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t seed) {
  constexpr std::size_t kChunk = 1 << 20;
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> chunk(kChunk / sizeof(std::uint64_t));
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  bool ok = true;
  for (std::uint64_t written = 0; ok && written < bytes; written += kChunk) {
    for (auto& word : chunk) word = rng();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes - written));
    ok = std::fwrite(chunk.data(), 1, n, out) == n;
  }
  return std::fclose(out) == 0 && ok;
}

}  // namespace vellora::bench
