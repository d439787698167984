/*
 * Computes SHA-256 incrementally: update gathers bytes in pending_ until a 64-byte block is full
 * and passes whole blocks to run_blocks. run_blocks calls either the x86 SHA-instruction routine
 * or the portable one, picked once by a CPU check. Both routines take the same eight-word state in
 * natural order. digest pads a copy, so the hasher stays usable, and hex formats that digest.
 */
#include "shell/sha256.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VELLORA_SHA_X86 1
#endif

namespace vellora::download {
namespace {

constexpr std::array<std::uint32_t, 8> kInitial = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// One constant per round; the 16-byte alignment lets the x86 routine read four at a time with the
// aligned load _mm_load_si128.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

using BlockFunction = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t);


}  // namespace

namespace sha256_blocks {

// Runs the 64 rounds per block in plain C++, and adds each block's result into state before the
// next block starts.
void portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(data + 4 * t);
    // Expands the 16 block words to 64; each new word mixes the words 2, 7, 15 and 16 places back.
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = std::rotr(w[t - 15], 7) ^ std::rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = std::rotr(w[t - 2], 17) ^ std::rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
      const std::uint32_t ch = (e & f) ^ (~e & g);
      const std::uint32_t t1 = h + s1 + ch + kRound[t] + w[t];
      const std::uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
      const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t2 = s0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef VELLORA_SHA_X86

bool have_sha_extensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & bit_SSSE3) != 0;
  const bool sse41 = (ecx & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & bit_SHA) != 0;
  return ssse3 && sse41 && sha;
}

// The state is kept as the two vectors ABEF and CDGH that the SHA
// instructions work on; each group of four rounds adds four round constants
// to four message words, and the message schedule for later groups is built
// with sha256msg1/msg2 while the rounds run.
__attribute__((target("sha,sse4.1,ssse3"))) void sha_extensions(std::uint32_t state[8], const std::uint8_t* data,
                                                                 std::size_t blocks) {
  // A pshufb mask that reverses the bytes inside each 32-bit lane, turning the block's big-endian
  // words into native ones.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));      // DCBA
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));   // HGFE
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                                              // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);                                        // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                                // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                     // CDGH

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef = state0;
    const __m128i cdgh = state1;
    __m128i w[4];

#pragma GCC unroll 16
    // Sixteen groups of four rounds; w is a ring of four vectors, and group g uses w[g % 4].
    for (int g = 0; g < 16; ++g) {
      if (g < 4) {
        w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byte_swap);
      }
      // Adds the round constants for rounds 4g to 4g+3 to that group's four message words.
      __m128i msg = _mm_add_epi32(w[g % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
      // sha256rnds2 runs two rounds with the low two words of msg; the result lands in state1, and
      // the next call swaps the two vectors' roles.
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      // msg2 finishes group g+1's words after adding carry, the words seven places back; g from 3
      // to 14 covers groups 4 to 15.
      if (g >= 3 && g <= 14) {
        const __m128i carry = _mm_alignr_epi8(w[g % 4], w[(g + 3) % 4], 4);
        w[(g + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(w[(g + 1) % 4], carry), w[g % 4]);
      }
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      // msg1 starts group g+3's words from groups g-1 and g; g from 1 to 12 covers groups 4 to 15.
      if (g >= 1 && g <= 12) w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], w[g % 4]);
    }

    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }

  // Back to the natural order A to H, the layout portable() and digest() read, so both routines
  // share one state array.
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

#else

// Without x86 support the check is false and sha_extensions runs the portable code, so tests that
// call it directly still get the correct digest.
bool have_sha_extensions() { return false; }
void sha_extensions(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  portable(state, data, blocks);
}

#endif

}  // namespace sha256_blocks

namespace {

// The CPU is asked once; every later call goes straight to the choice.
void run_blocks(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  // A function-local static is initialised once even when several threads hash at the same time;
  // later calls only read the pointer.
  static const BlockFunction chosen =
      sha256_blocks::have_sha_extensions() ? sha256_blocks::sha_extensions : sha256_blocks::portable;
  chosen(state, data, blocks);
}

}  // namespace

Sha256::Sha256() : state_(kInitial) {}

// Touches only the state: length_ and pending_ are left alone, so a block given here is not
// counted in the length that digest() pads with.
void Sha256::compress(const std::uint8_t* block) { run_blocks(state_.data(), block, 1); }

void Sha256::update(const void* data, std::size_t size) {
  // An empty piece may come as a null pointer (an empty vector's data()),
  // which memcpy must not be given even with a length of zero.
  if (size == 0) return;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  length_ += size;
  // Tops up a partly filled block first. For example, with 10 bytes pending and 100 new, take is
  // 54, the block reaches 64 and is compressed, and 46 bytes go on.
  if (pending_size_ > 0) {
    const std::size_t take = std::min(size, kBlockSize - pending_size_);
    std::memcpy(pending_.data() + pending_size_, bytes, take);
    pending_size_ += take;
    bytes += take;
    size -= take;
    if (pending_size_ < kBlockSize) return;
    compress(pending_.data());
    pending_size_ = 0;
  }
  // Whole blocks straight from the caller's bytes, in one call.
  if (const std::size_t blocks = size / kBlockSize; blocks > 0) {
    run_blocks(state_.data(), bytes, blocks);
    bytes += blocks * kBlockSize;
    size -= blocks * kBlockSize;
  }
  // Keeps the remainder, always under 64 bytes, for the next call or digest(); in the example
  // above, 46.
  std::memcpy(pending_.data(), bytes, size);
  pending_size_ = size;
}

std::array<std::uint8_t, 32> Sha256::digest() const {
  // Padding: 0x80, zeros up to 56 bytes into a block, the bit length big-endian.
  Sha256 copy = *this;
  const std::uint64_t bits = length_ * 8;
  std::uint8_t tail[2 * kBlockSize] = {};
  const std::size_t used = pending_size_;
  std::memcpy(tail, pending_.data(), used);
  tail[used] = 0x80;
  // The 0x80 marker and the 8-byte length must fit after the pending bytes. With 55 pending the
  // total is 64, one block; with 56 it is 65, so two blocks of 128.
  const std::size_t total = used + 1 + 8 <= kBlockSize ? kBlockSize : 2 * kBlockSize;
  for (int i = 0; i < 8; ++i) tail[total - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  run_blocks(copy.state_.data(), tail, total / kBlockSize);

  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(copy.state_[i] >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(copy.state_[i] >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(copy.state_[i] >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(copy.state_[i]);
  }
  return out;
}

std::string Sha256::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (std::uint8_t byte : digest()) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

}  // namespace vellora::download
