/*
 * Tests `AssetTable`, the embedded files stored as Brotli streams. The fixture page's entries
 * decompress to the source files byte for byte, in the listed key order. Cut, extended and
 * non-Brotli streams and unknown keys each give their own error, and `mime_type_for` picks the
 * type from the file extension.
 */
#include "platform/assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "assets/fixture_page.h"
#include "support/files.h"

namespace vellora::platform {
namespace {

// The build compresses a folder into a table whose entries give back the
// files byte for byte, keyed by their paths below the folder.
TEST(AssetsTest, EmbeddedFilesComeBackUnchanged) {
  // `VELLORA_SOURCE_DIR` comes from the build, and points at the folder the table was made from.
  const auto root = std::filesystem::path(VELLORA_SOURCE_DIR) / "tests/platform/fixture_page";
  const AssetTable& table = assets::fixture_page();
  std::vector<std::string> keys;
  for (const auto& a : table.entries()) keys.emplace_back(a.key);
  EXPECT_THAT(keys, ::testing::ElementsAre("/app.js", "/index.html", "/style.css"));
  for (const auto& key : keys) {
    auto content = table.get(key);
    ASSERT_TRUE(content) << content.error().long_form();
    // `substr(1)` drops the leading '/'. With it, `std::filesystem`'s operator/ would treat the
    // key as absolute and replace `root`.
    EXPECT_EQ(*content, testing_support::read_file(root / key.substr(1))) << key;
  }
}

TEST(AssetsTest, MissingKeysAndDamagedStreamsAreErrors) {
  // Index 1 relies on the key order checked above; the ASSERT stops the test if that order
  // changes.
  const Asset& page = assets::fixture_page().entries().at(1);
  ASSERT_EQ(page.key, "/index.html");
  std::vector<std::uint8_t> good(page.brotli.begin(), page.brotli.end());

  // Three damaged streams made from one good one: the last 3 bytes cut off, a zero byte appended,
  // and bytes that are no stream at all.
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 3);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x11};
  AssetTable damaged({{"/t", truncated}, {"/x", trailing}, {"/g", garbage}});

  EXPECT_THAT(damaged.get("/t").error().long_form(), ::testing::HasSubstr("truncated Brotli stream"));
  EXPECT_THAT(damaged.get("/x").error().long_form(), ::testing::HasSubstr("data after the end"));
  EXPECT_THAT(damaged.get("/g").error().long_form(), ::testing::HasSubstr("damaged Brotli stream"));
  EXPECT_EQ(assets::fixture_page().get("/missing.js").error().message(), "asset not found: /missing.js");
  // Keys are matched with their leading '/', so "index.html" is not found.
  EXPECT_EQ(assets::fixture_page().get("index.html").error().message(), "asset not found: index.html");
}

TEST(AssetsTest, ServedFilesCarryTheirMimeType) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_for("/app.js"), "text/javascript; charset=utf-8");
  // The extension is matched without regard to letter case.
  EXPECT_EQ(mime_type_for("/STYLE.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type_for("/img/logo.svg"), "image/svg+xml");
  // A dot in a folder name is not taken as an extension; an unknown type gives octet-stream.
  EXPECT_EQ(mime_type_for("/v1.2/README"), "application/octet-stream");
}

}  // namespace
}  // namespace vellora::platform
