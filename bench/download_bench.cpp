// A model download from a loopback server: download::download_with_resume
// against `curl -o` of the same file from the same server, 1 GiB, with the
// memory the download adds to the process. Targets: at least 0.9 × curl's
// throughput; memory flat (a few MiB, whatever the file size).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/process.h"
#include "shell/download.h"
#include "shell/hosts.h"
#include "support/file_server.h"

using namespace vellora;
namespace fs = std::filesystem;

namespace {

// Samples the resident memory every few milliseconds while it lives.
class RssSampler {
 public:
  RssSampler() : thread_([this] {
      while (!stop_.load()) {
        peak_ = std::max(peak_.load(), bench::current_rss_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }) {}
  ~RssSampler() { finish(); }
  long finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const std::uint64_t mib = quick ? 32 : 1024;
  const std::uint64_t size = mib << 20;
  const int rounds = 3;

  const bench::ScratchDir scratch("download");
  const fs::path& dir = scratch.path();
  const fs::path source = dir / "source.bin";
  if (!bench::write_random_file(source, size, 7)) {
    std::fprintf(stderr, "cannot write %s\n", source.c_str());
    return 1;
  }
  auto expected = download::sha256_file(source);
  if (!expected) return 1;

  testing_support::FileServer server;
  server.serve("/model.bin", {.path = source, .piece = 1 << 20});
  // The loopback server speaks plain HTTP, which only a test's hosts allow.
  hosts::override_for_testing(server.base(), server.base());
  const std::string url = server.url("/model.bin");
  const fs::path ours_dest = dir / "ours.bin";
  const fs::path curl_dest = dir / "curl.bin";

  double ours = 1e30, theirs = 1e30;
  long added_kib = 0;
  for (int i = 0; i < rounds; ++i) {
    fs::remove(ours_dest);
    const long before = bench::current_rss_kib();
    RssSampler sampler;
    const auto start = bench::Clock::now();
    auto outcome = download::download_with_resume(url, ours_dest, size, "", [](std::uint64_t, std::uint64_t) {},
                                                  [] { return false; });
    const double seconds = bench::micros_since(start) / 1e6;
    added_kib = std::max(added_kib, sampler.finish() - before);
    if (!outcome) {
      std::fprintf(stderr, "download failed: %s\n", outcome.error().error.long_form().c_str());
      return 1;
    }
    ours = std::min(ours, seconds);

    fs::remove(curl_dest);
    const auto curl_start = bench::Clock::now();
    auto curl = process::run("curl", {"-s", "-S", "--noproxy", "*", "-o", curl_dest.string(), url});
    const double curl_seconds = bench::micros_since(curl_start) / 1e6;
    if (!curl || !curl->status.success()) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    theirs = std::min(theirs, curl_seconds);
  }

  // The downloaded file is the source, byte for byte.
  auto got = download::sha256_file(ours_dest);
  const bool same = got && *got == *expected && fs::file_size(curl_dest) == size;
  if (!same) {
    std::fprintf(stderr, "the downloaded file differs from the source\n");
    return 1;
  }

  std::printf("download of %llu MiB from a loopback server: ours %.0f MiB/s, curl -o %.0f MiB/s, ratio %.2f "
              "(target >= 0.90); memory added during the download: %.1f MiB (target: a few MiB)\n",
              static_cast<unsigned long long>(mib), static_cast<double>(mib) / ours,
              static_cast<double>(mib) / theirs, theirs / ours, static_cast<double>(added_kib) / 1024.0);
  return 0;
}
