// The SHA-256 hasher against the FIPS 180-4 example vectors and against
// OpenSSL on random data, for every way of feeding it.
#include "shell/sha256.h"

#include <openssl/sha.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shell/download.h"
#include "support/temp_home.h"

namespace vellora::download {
namespace {

// The reference digest from OpenSSL's one-shot SHA256, written as two lowercase hex digits per
// byte, 64 characters in all, the form hex() is compared against.
std::string openssl_hex(const std::uint8_t* data, std::size_t size) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data, size, digest);
  std::string hex;
  for (std::uint8_t b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// A fixed seed makes the data repeat from run to run; each generator output is cut to its low
// byte.
std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

TEST(Sha256, FipsExampleVectors) {
  struct Case {
    std::string message;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 448 bits: the padding needs a second block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    Sha256 hasher;
    hasher.update(nullptr, 0);  // an empty piece, as an empty vector hands it over
    // The text overload feeds the whole message after the empty piece.
    hasher.update(c.message);
    EXPECT_EQ(hasher.hex(), c.digest) << c.message.size() << " bytes";
  }
}

// Every length around the block and padding boundaries and some larger
// ones, each fed whole, byte by byte and in random pieces.
TEST(Sha256, MatchesOpenSslOnRandomData) {
  std::vector<std::size_t> lengths;
  // Lengths 0 to 200 pass every remainder modulo 64 more than once. This includes 55 and 56, where
  // the padding byte and 8-byte length just fit or no longer fit in the last block.
  for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (std::size_t n : {255, 256, 257, 1000, 4095, 4096, 4097, 65536 + 17, 1 << 20, (1 << 20) + 55}) {
    lengths.push_back(n);
  }
  // One generator shared by all lengths picks the piece sizes, so the splits are the same on every
  // run.
  std::mt19937 rng(7);
  for (std::size_t n : lengths) {
    const auto data = random_bytes(n, static_cast<unsigned>(n));
    const std::string expected = openssl_hex(data.data(), n);

    Sha256 whole;
    whole.update(data.data(), n);
    ASSERT_EQ(whole.hex(), expected) << n << " bytes at once";
    // length() must count every byte fed.
    ASSERT_EQ(whole.length(), n);

    Sha256 pieces;
    for (std::size_t at = 0; at < n;) {
      // rng() % 150 can be zero, so empty updates are mixed in too; min keeps the last piece
      // inside the data.
      const std::size_t piece = std::min<std::size_t>(n - at, rng() % 150);
      pieces.update(data.data() + at, piece);
      at += piece;
    }
    ASSERT_EQ(pieces.hex(), expected) << n << " bytes in random pieces";

    // Only inputs up to 300 bytes are also fed one byte at a time.
    if (n <= 300) {
      Sha256 bytewise;
      for (std::size_t i = 0; i < n; ++i) bytewise.update(&data[i], 1);
      ASSERT_EQ(bytewise.hex(), expected) << n << " bytes one at a time";
    }
  }
}

// Taking hex() after "ab" must not end the hashing: adding "c" then gives the digest of "abc".
TEST(Sha256, DigestLeavesTheHasherGoingOn) {
  Sha256 hasher;
  hasher.update("ab");
  EXPECT_EQ(hasher.hex(), openssl_hex(reinterpret_cast<const std::uint8_t*>("ab"), 2));
  hasher.update("c");
  EXPECT_EQ(hasher.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Both block functions give the same states, whichever one the CPU gets.
TEST(Sha256, BlockFunctionsAgree) {
  if (!sha256_blocks::have_sha_extensions()) GTEST_SKIP() << "this CPU has no SHA extensions";
  for (std::size_t blocks : {1, 2, 3, 17, 1000}) {
    const auto data = random_bytes(blocks * 64, static_cast<unsigned>(blocks));
    // Both arrays start from the same arbitrary state, so the two block functions are compared on
    // the compression steps alone.
    std::uint32_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint32_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    sha256_blocks::portable(a, data.data(), blocks);
    sha256_blocks::sha_extensions(b, data.data(), blocks);
    EXPECT_EQ(std::vector(a, a + 8), std::vector(b, b + 8)) << blocks << " blocks";
  }
}

TEST(Sha256File, HashesTheWholeFileAndReportsAMissingOne) {
  testing_support::TempDir dir;
  // Larger than the 1 MiB read buffer, not a multiple of it.
  const auto data = random_bytes((3 << 20) + 123, 11);
  const auto path = dir.path() / "model.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
  // 3 << 20 is 3145728, so the file is 3145851 bytes: three full buffers and a 123-byte tail.
  auto digest = sha256_file(path);
  ASSERT_TRUE(digest.has_value()) << fmt::format("{:#}", digest.error());
  EXPECT_EQ(*digest, openssl_hex(data.data(), data.size()));

  auto missing = sha256_file(dir.path() / "nothing.bin");
  ASSERT_FALSE(missing.has_value());
  // The message pairs the OS text with its error number.
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vellora::download
