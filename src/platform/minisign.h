// Minisign public keys and signatures, verified with libsodium.
//
//   public-key file                      signature file (.minisig)
//   untrusted comment: <text>            untrusted comment: <text>
//   base64("Ed" key_id[8] pk[32])        base64(alg[2] key_id[8] sig[64])
//                                        trusted comment: <text>
//                                        base64(global_sig[64])
//
// alg "Ed" signs the data itself, "ED" signs its BLAKE2b-512 hash. The global
// signature covers sig[64] followed by the trusted comment's text, so the
// comment cannot be changed without the key.
//
//   auto key = minisign::decode_public_key(key_file_text);
//   auto sig = minisign::decode_signature(minisig_text);
//   if (key && sig) status = minisign::verify(*key, *sig, data);
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vellora::platform::minisign {

inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kWrongKey = "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the data's BLAKE2b-512 hash
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// The text of a public-key file. A key whose algorithm is not Ed25519 fails
// with kUnexpectedAlgorithm; anything malformed with kInvalidEncoding.
Result<PublicKey> decode_public_key(std::string_view text);

// The text of a signature file. An algorithm other than "Ed" and "ED" fails
// with kUnsupportedAlgorithm; anything malformed with kInvalidEncoding.
Result<Signature> decode_signature(std::string_view text);

// Checks that `signature` was made for `data` with `key`, and that its trusted
// comment is the signer's: kWrongKey when the key ids differ,
// kVerificationFailed when either signature does not verify.
Status verify(const PublicKey& key, const Signature& signature, std::string_view data);

// Standard Base64 with padding; surrounding white space is ignored.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace vellora::platform::minisign
