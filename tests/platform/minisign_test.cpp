// Minisign decoding and verification, against files written by the minisign
// tool itself (fixtures/minisign) and keys made by the test.
#include "platform/minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "support/files.h"
#include "support/update_feed.h"

namespace vellora::platform::minisign {
namespace {

using testing_support::SigningKey;

// Throws on empty text so a missing fixture fails loudly instead of being tested as an empty file.
std::string fixture(const std::string& name) {
  std::string text =
      testing_support::read_file(std::string(VELLORA_SOURCE_DIR) + "/tests/platform/fixtures/minisign/" + name);
  if (text.empty()) throw std::runtime_error("missing fixture " + name);
  return text;
}

// getline splits on '\n' and drops nothing but that character, so a '\r' stays on its line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every line gets a '\n', so join(lines(t)) returns t whenever t ends with a newline.
std::string join(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// The file with line `index` replaced.
std::string with_line(const std::string& text, std::size_t index, std::string line) {
  auto ls = lines(text);
  // at() throws for an index past the last line rather than writing out of bounds.
  ls.at(index) = std::move(line);
  return join(ls);
}

// Success maps to "ok" so each case compares one string against either "ok" or an expected error
// constant.
std::string error_of(const Status& st) { return st ? "ok" : st.error().message(); }

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

// Returns the first decoding error, from the key and then the signature, and only verifies when
// both decode.
Status verify_texts(const std::string& key_text, const std::string& sig_text, const std::string& data) {
  auto key = decode_public_key(key_text);
  if (!key) return fail(key.error());
  auto sig = decode_signature(sig_text);
  if (!sig) return fail(sig.error());
  return verify(*key, *sig, data);
}

TEST(Minisign, VerifiesWhatTheMinisignToolSigned) {
  const std::string key = fixture("test.pub");
  const std::string data = fixture("data.txt");
  for (const auto& [file, prehashed] :
       std::vector<std::pair<std::string, bool>>{{"data.txt.minisig", true}, {"data.txt.legacy.minisig", false}}) {
    SCOPED_TRACE(file);
    auto sig = decode_signature(fixture(file));
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_EQ(sig->prehashed, prehashed);
    EXPECT_THAT(sig->trusted_comment, testing::StartsWith("timestamp:"));
    EXPECT_EQ(error_of(verify_texts(key, fixture(file), data)), "ok");
  }
  // Windows line ends are the same file.
  std::string crlf;
  // Rebuilds the signature file with every line ending in "\r\n" and expects the same verdict as
  // before.
  for (const auto& l : lines(fixture("data.txt.minisig"))) crlf += l + "\r\n";
  EXPECT_EQ(error_of(verify_texts(key, crlf, data)), "ok");
}

TEST(Minisign, ChangedDataCommentOrKeyIsCaught) {
  const std::string key = fixture("test.pub");
  const std::string data = fixture("data.txt");
  const std::string sig = fixture("data.txt.minisig");
  const auto sig_lines = lines(sig);

  // Same key id, other key: only the signature check can tell.
  auto real_key = decode_public_key(key);
  ASSERT_TRUE(real_key);
  SigningKey impostor;
  // Copying the real key id lets the impostor pass the id comparison, so the failure must come
  // from the signature check (kVerificationFailed), unlike stranger (kWrongKey).
  impostor.key_id = real_key->key_id;
  // Other key id entirely.
  SigningKey stranger;

  std::string flipped_sig = *base64_decode(sig_lines[1]);
  // Flips the lowest bit of one byte of the decoded signature line before it is re-encoded for a
  // case below.
  flipped_sig[20] ^= 0x01;

  struct Case {
    const char* name;
    std::string key, sig, data;
    std::string_view error;
  };
  const Case cases[] = {
      {"one byte of data changed", key, sig, data.substr(0, data.size() - 2) + "!\n", kVerificationFailed},
      {"data cut short", key, sig, data.substr(0, 10), kVerificationFailed},
      {"trusted comment changed", key, with_line(sig, 2, sig_lines[2] + " version:9.9.9"), data, kVerificationFailed},
      {"signature bit flipped", key, with_line(sig, 1, testing_support::base64(flipped_sig)), data,
       kVerificationFailed},
      {"impostor key with the same id", impostor.public_key_file(), sig, data, kVerificationFailed},
      {"another key", stranger.public_key_file(), sig, data, kWrongKey},
      {"signed by another key", key, stranger.sign(data), data, kWrongKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(verify_texts(c.key, c.sig, c.data)), c.error);
  }
}

TEST(Minisign, MalformedFilesAreRejected) {
  const std::string sig = fixture("data.txt.minisig");
  const auto sig_lines = lines(sig);
  const std::string sig_blob = *base64_decode(sig_lines[1]);
  using testing_support::base64;

  struct Case {
    const char* name;
    std::string text;
    std::string_view error;
  };
  const Case signatures[] = {
      {"empty", "", kInvalidEncoding},
      {"comment lines missing", sig_lines[1] + "\n" + sig_lines[3] + "\n", kInvalidEncoding},
      {"no untrusted comment prefix", with_line(sig, 0, "signature from minisign"), kInvalidEncoding},
      {"no trusted comment prefix", with_line(sig, 2, "timestamp:1700000000"), kInvalidEncoding},
      {"signature not Base64", with_line(sig, 1, "RUT!!notbase64"), kInvalidEncoding},
      {"signature too short", with_line(sig, 1, base64(sig_blob.substr(0, 73))), kInvalidEncoding},
      {"global signature too long", with_line(sig, 3, base64(std::string(65, 'x'))), kInvalidEncoding},
      {"a fifth line", sig + "extra\n", kInvalidEncoding},
      {"unknown algorithm", with_line(sig, 1, base64("EX" + sig_blob.substr(2))), kUnsupportedAlgorithm},
  };
  for (const auto& c : signatures) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(decode_signature(c.text)), c.error);
  }

  const std::string key = fixture("test.pub");
  const auto key_lines = lines(key);
  const std::string key_blob = *base64_decode(key_lines[1]);
  const Case keys[] = {
      {"empty", "", kInvalidEncoding},
      {"bare key line", key_lines[1], kInvalidEncoding},
      {"key not Base64", with_line(key, 1, "RWT*"), kInvalidEncoding},
      {"key too long", with_line(key, 1, base64(key_blob + "x")), kInvalidEncoding},
      {"not an Ed25519 key", with_line(key, 1, base64("ED" + key_blob.substr(2))), kUnexpectedAlgorithm},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(decode_public_key(c.text)), c.error);
  }
}

}  // namespace
}  // namespace vellora::platform::minisign
