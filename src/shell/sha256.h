// SHA-256 (FIPS 180-4), for checking downloaded model files.
//
//   download::Sha256 hasher;
//   hasher.update(piece);            // as many times as needed
//   std::string hex = hasher.hex();  // 64 lower-case hexadecimal digits
//
// Blocks are compressed with the CPU's SHA extensions when it has them
// (chosen once at run time), else with portable code; both give the same
// digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellora::download {

class Sha256 {
 public:
  static constexpr std::size_t kBlockSize = 64;

  Sha256();

  // Feeds bytes; any number of calls, any lengths.
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  // The digest of everything fed so far. The hasher is left as it was, so
  // more bytes may follow.
  std::array<std::uint8_t, 32> digest() const;
  // The digest as 64 lower-case hexadecimal digits.
  std::string hex() const;

  // Processes one 64-byte block into the state.
  void compress(const std::uint8_t* block);

  // The number of bytes fed so far.
  std::uint64_t length() const { return length_; }

 private:
  std::array<std::uint32_t, 8> state_;
  std::uint64_t length_ = 0;
  std::array<std::uint8_t, kBlockSize> pending_{};
  std::size_t pending_size_ = 0;
};

// The block functions behind Sha256, exposed so that tests can check each
// one on its own. Each processes `blocks` consecutive 64-byte blocks.
namespace sha256_blocks {

void portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

// Whether this CPU has the SHA extensions (and the SSE4.1 they need here).
bool have_sha_extensions();
// Only on a CPU for which have_sha_extensions() is true.
void sha_extensions(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

}  // namespace sha256_blocks
}  // namespace vellora::download
