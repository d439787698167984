// Hashing a downloaded model file: download::sha256_file (our own SHA-256,
// 1 MiB reads) against OpenSSL's SHA-256 reading the same file the same
// way, on a 512 MiB file in the page cache. Target: at least 0.9 × OpenSSL.
// Also the two hashers on memory alone, without the reads.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "shell/download.h"

using namespace vellora;
namespace fs = std::filesystem;

namespace {

std::string openssl_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::vector<char> buffer(download::kHashBuffer);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  ssize_t n = 0;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

void openssl_memory(const std::vector<unsigned char>& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, data.data(), data.size());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
}

// Best of `rounds` timings of `run`, in seconds.
template <class F>
double best_seconds(int rounds, F&& run) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto start = bench::Clock::now();
    run();
    best = std::min(best, bench::micros_since(start) / 1e6);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const std::size_t mib = quick ? 32 : 512;
  const std::size_t size = mib << 20;
  const int rounds = quick ? 2 : 5;

  // The file lives only as long as the file figures need it.
  double ours = 1e30, theirs = 1e30;
  {
    const bench::ScratchDir dir("sha256");
    const fs::path file = dir.path() / "model.bin";
    if (!bench::write_random_file(file, size, 42)) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      return 1;
    }

    // Warm the page cache and check that both agree.
    auto ours_hex = download::sha256_file(file);
    const std::string theirs_hex = openssl_file(file);
    if (!ours_hex || *ours_hex != theirs_hex) {
      std::fprintf(stderr, "digests differ: %s vs %s\n", ours_hex ? ours_hex->c_str() : "error", theirs_hex.c_str());
      return 1;
    }

    // Alternate the two so that neither gets a quieter machine.
    for (int i = 0; i < rounds; ++i) {
      ours = std::min(ours, best_seconds(1, [&] { (void)download::sha256_file(file); }));
      theirs = std::min(theirs, best_seconds(1, [&] { (void)openssl_file(file); }));
    }
  }

  std::vector<unsigned char> memory(quick ? (16 << 20) : (128 << 20), 0x5a);
  const double ours_mem = best_seconds(rounds, [&] {
    download::Sha256 h;
    h.update(memory.data(), memory.size());
    (void)h.hex();
  });
  const double theirs_mem = best_seconds(rounds, [&] { openssl_memory(memory); });
  const double mem_mib = static_cast<double>(memory.size()) / (1 << 20);

  std::printf("sha256 of a %zu MiB file in the page cache: ours %.0f MiB/s, OpenSSL %.0f MiB/s, ratio %.2f "
              "(target >= 0.90)%s\n",
              mib, static_cast<double>(mib) / ours, static_cast<double>(mib) / theirs, theirs / ours,
              download::sha256_blocks::have_sha_extensions() ? " [SHA extensions]" : " [portable]");
  std::printf("sha256 of %.0f MiB in memory: ours %.0f MiB/s, OpenSSL %.0f MiB/s, ratio %.2f\n", mem_mib,
              mem_mib / ours_mem, mem_mib / theirs_mem, theirs_mem / ours_mem);
  return 0;
}
