/*
 * Reads minisign public-key and signature files into fixed-size byte arrays and checks them with
 * libsodium's Ed25519. lines_of splits the text into lines, base64_decode turns each payload line
 * into bytes, and copy_to slices those bytes into the struct fields once their length has been
 * checked. verify then checks two signatures with the same key: the one over the data (or over its
 * hash) and the global one over that signature followed by the trusted comment. init_sodium runs
 * before libsodium is used, reached through base64_decode when decoding.
 */
#include "platform/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/text.h"

namespace vellora::platform::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void init_sodium() {
  // call_once makes concurrent first callers run sodium_init exactly once; later calls return at
  // once.
  static std::once_flag once;
  std::call_once(once, [] {
    // Fails only when the system gives no randomness, which verification
    // does not use.
    [[maybe_unused]] const int status = sodium_init();
  });
}

// The file's lines without their line ends; trailing empty lines dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // Example: "a\r\nb\n\n" gives "a", "b" and "" in the loop, and the trailing empty line is then
  // dropped, leaving two lines; an empty text gives no lines.
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // A last line without a newline ends the loop here.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

template <std::size_t N>
void copy_to(std::array<unsigned char, N>& out, std::string_view bytes) {
  // Copies exactly N bytes; every caller checks the decoded length first, so `bytes` always holds
  // at least N.
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  init_sodium();
  text = text::trim(text);
  // Every 4 Base64 characters give at most 3 bytes, plus slack: the 56 characters of a key line
  // get 45 bytes of room for its 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // With a null end pointer the whole trimmed text must decode; a character outside the alphabet
  // or bad padding gives a nonzero return.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  init_sodium();
  // The encoded length counts the terminating zero that sodium writes: 42 bytes give 57, trimmed
  // to 56 below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

Result<PublicKey> decode_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  // Exactly two lines once trailing empty lines are dropped: the comment line and the Base64
  // payload.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return fail(std::string(kInvalidEncoding));
  const auto bytes = base64_decode(lines[1]);
  // The 42 bytes are the 2-byte algorithm tag, the 8-byte key id and the 32-byte Ed25519 key.
  if (!bytes || bytes->size() != 2 + 8 + 32) return fail(std::string(kInvalidEncoding));
  if (bytes->substr(0, 2) != "Ed") return fail(std::string(kUnexpectedAlgorithm));
  PublicKey key;
  copy_to(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_to(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

Result<Signature> decode_signature(std::string_view text) {
  const auto lines = lines_of(text);
  // Four lines: untrusted comment, signature payload, trusted comment, global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail(std::string(kInvalidEncoding));
  }
  const auto sig = base64_decode(lines[1]);
  const auto global = base64_decode(lines[3]);
  // 74 bytes are the tag, the key id and the 64-byte signature; the global line must hold a bare
  // 64-byte signature.
  if (!sig || sig->size() != 2 + 8 + 64 || !global || global->size() != 64) {
    return fail(std::string(kInvalidEncoding));
  }
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "Ed" && alg != "ED") return fail(std::string(kUnsupportedAlgorithm));
  Signature out;
  out.prehashed = alg == "ED";
  copy_to(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_to(out.signature, std::string_view(*sig).substr(10, 64));
  // Everything after the prefix is kept, leading spaces included; a line's CR has already been
  // removed by lines_of.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_to(out.global_signature, *global);
  return out;
}

Status verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  init_sodium();
  // The key ids are compared before any cryptography, so a signature made with another key reports
  // kWrongKey, not kVerificationFailed.
  if (key.key_id != signature.key_id) return fail(std::string(kWrongKey));

  const auto* message = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t message_length = data.size();
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  // For "ED" the 64-byte BLAKE2b hash replaces the data as the signed message.
  if (signature.prehashed) {
    crypto_generichash(hash.data(), hash.size(), message, message_length, nullptr, 0);
    message = hash.data();
    message_length = hash.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message, message_length, key.key.data()) != 0) {
    return fail(std::string(kVerificationFailed));
  }

  // The global message is the 64 raw signature bytes followed by the comment text, so changing
  // either byte of the signature or the comment fails the second check.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                                  key.key.data()) != 0) {
    return fail(std::string(kVerificationFailed));
  }
  return {};
}

}  // namespace vellora::platform::minisign
