// Bad settings files never crash the reader. The corpus in fuzz/settings
// (seeds and every input that ever failed) is read first, then mutations of
// it for a bounded time (VELLORA_FUZZ_SECONDS, 3 by default). Built with
// AddressSanitizer and UBSan, so memory errors and undefined behaviour fail
// the test as well.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "settings_check.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace vellora {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

const fs::path kCorpus = fs::path(VELLORA_SOURCE_DIR) / "tests/shell/fuzz/settings";

std::vector<std::pair<std::string, std::string>> corpus() {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    files.emplace_back(entry.path().filename().string(), read_file(entry.path()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Keeps a failing input next to the build, ready to be added to the corpus.
std::string keep_failure(const std::string& text) {
  const fs::path folder = fs::path(VELLORA_BINARY_DIR) / "fuzz-failures";
  fs::create_directories(folder);
  const fs::path file = folder / ("settings-" + std::to_string(std::hash<std::string>{}(text)) + ".json");
  std::ofstream(file, std::ios::binary) << text;
  return file.string();
}

TEST(SettingsFuzz, CorpusFilesReadSafelyAlsoThroughTheFile) {
  testing_support::TempHome home;
  const auto files = corpus();
  ASSERT_GE(files.size(), 5u) << kCorpus;
  for (const auto& [name, text] : files) {
    EXPECT_EQ(fuzz::check_settings_text(text), "") << name;
    fs::create_directories(settings::settings_path().parent_path());
    std::ofstream(settings::settings_path(), std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(settings::load(), settings::parse(text).value_or(Settings::defaults())) << name;
  }
}

// Pieces that matter to the reader: tokens, range limits, bad escapes, bytes
// that break UTF-8, the keys themselves.
const std::vector<std::string> kTokens = {
    "null", "true", "false", "0", "-0", "-1", "1e3", "10.5", "2147483647", "2147483648", "-2147483648",
    "-2147483649", "4294967295", "4294967296", "18446744073709551616", "\"\"", "\"\\u0000\"", "\"\\ud800\"",
    "\"\\ud83d\\ude00\"", "{", "}", "[", "]", ",", ":", "\"", "\\", " ", "\n", "\t", "\r", "\f",
    "\"keep_models\"", "\"inject_enabled\"", "\"lang\"", "\"window_x\"", "\"window_w\"", "\"theme\"",
    "\xEF\xBB\xBF", "\xff", "\xc3", "\xe2\x80", "é", "//", "/*", std::string(1, '\0'),
};

class Mutator {
 public:
  Mutator(std::vector<std::string> seeds, std::uint64_t seed) : seeds_(std::move(seeds)), rng_(seed) {}

  std::string next() {
    std::string s = pick(seeds_);
    const int steps = 1 + below(4);
    for (int i = 0; i < steps; ++i) mutate(s);
    return s;
  }

 private:
  int below(std::size_t n) { return n == 0 ? 0 : static_cast<int>(rng_() % n); }
  std::size_t position(const std::string& s) { return static_cast<std::size_t>(below(s.size() + 1)); }
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[static_cast<std::size_t>(below(v.size()))]; }

  void mutate(std::string& s) {
    switch (below(8)) {
      case 0:  // flip a bit
        if (!s.empty()) s[position(s) % s.size()] ^= static_cast<char>(1 << below(8));
        break;
      case 1:  // any byte
        if (!s.empty()) s[position(s) % s.size()] = static_cast<char>(below(256));
        break;
      case 2:  // insert a token
        s.insert(position(s), pick(kTokens));
        break;
      case 3: {  // erase a short range
        std::size_t at = position(s);
        s.erase(at, static_cast<std::size_t>(below(16)) + 1);
        break;
      }
      case 4: {  // repeat a range
        std::size_t at = position(s);
        std::string piece = s.substr(at, static_cast<std::size_t>(below(32)) + 1);
        s.insert(position(s), piece);
        break;
      }
      case 5: {  // splice with another seed
        const std::string& other = pick(seeds_);
        s = s.substr(0, position(s)) + other.substr(position(other));
        break;
      }
      case 6: {  // replace a range by a token
        std::size_t at = position(s);
        s.replace(at, static_cast<std::size_t>(below(8)), pick(kTokens));
        break;
      }
      default:  // cut off
        s.resize(position(s));
    }
  }

  std::vector<std::string> seeds_;
  std::mt19937_64 rng_;
};

TEST(SettingsFuzz, MutatedFilesReadSafelyForABoundedTime) {
  double seconds = 3;
  if (const char* env = std::getenv("VELLORA_FUZZ_SECONDS")) seconds = std::atof(env);
  std::vector<std::string> seeds;
  for (auto& [name, text] : corpus()) seeds.push_back(std::move(text));
  const std::uint64_t seed = std::random_device{}();
  Mutator mutator(seeds, seed);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long runs = 0;
  int failures = 0;
  while (std::chrono::steady_clock::now() < deadline && failures < 5) {
    const std::string text = mutator.next();
    const std::string problem = fuzz::check_settings_text(text);
    ++runs;
    if (!problem.empty()) {
      ++failures;
      ADD_FAILURE() << problem << "; input kept as " << keep_failure(text) << " (seed " << seed << ")";
    }
  }
  std::printf("[fuzz] %ld inputs in %.1f s, seed %llu\n", runs, seconds, static_cast<unsigned long long>(seed));
  EXPECT_GT(runs, 0);
}

}  // namespace
}  // namespace vellora
