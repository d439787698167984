/*
 * Checks the fixed application context that generated_context builds: identity, the single main
 * window, the updater, the global object and content policy, the default icon, and that the
 * embedded asset table mirrors the dist folder. The first test passes an empty AssetTable because
 * it checks only the fixed fields.
 */
#include "shell/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "assets/dist_assets.h"
#include "support/files.h"

namespace vellora {
namespace {

TEST(ContextTest, IdentityWindowAndUpdaterAreTheFixedConfiguration) {
  auto c = generated_context(platform::AssetTable{});
  EXPECT_EQ(c.identity.product_name, "Vellora");
  EXPECT_EQ(c.identity.version, "0.3.0");
  EXPECT_EQ(c.identity.identifier, "com.vellorahq.vellora");
  EXPECT_EQ(c.package.crate_name, "vellora-shell");

  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Vellora");
  EXPECT_EQ(w.width, 460);
  EXPECT_EQ(w.height, 640);
  EXPECT_EQ(w.min_width, 420);
  EXPECT_EQ(w.min_height, 520);
  // Optional fields left unset: no maximum size, no fixed position, and the window is not centred.
  EXPECT_FALSE(w.max_width);
  EXPECT_FALSE(w.max_height);
  EXPECT_FALSE(w.x);
  EXPECT_FALSE(w.center);
  EXPECT_FALSE(w.visible) << "hidden at start";
  EXPECT_TRUE(w.resizable && w.closable && w.decorations && w.focus);
  EXPECT_FALSE(w.theme) << "follows the system";
  EXPECT_EQ(w.title_bar_style, platform::TitleBarStyle::Transparent);

  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  EXPECT_EQ(c.updater.endpoints[0], "https://get.vellora.ai/updates/latest.json");
  // Only the key's length, 152, is pinned; its contents are not checked.
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  EXPECT_TRUE(c.global_object);
  EXPECT_FALSE(c.csp);

  EXPECT_EQ(c.default_window_icon.width, 1024u);
  EXPECT_EQ(c.default_window_icon.height, 1024u);
  // 1024 × 1024 pixels at 4 RGBA bytes each gives 4194304 bytes.
  EXPECT_EQ(c.default_window_icon.rgba.size(), 4194304u);
}

// Whatever dist/ holds is embedded and served back byte for byte.
TEST(ContextTest, TheAssetTableHoldsEveryFileOfDist) {
  const auto dist = std::filesystem::path(VELLORA_SOURCE_DIR) / "dist";
  auto c = generated_context(assets::dist_assets());
  std::vector<std::string> expected;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    auto name = e.path().filename().string();
    // Only regular files whose own name does not start with a dot are expected. The test checks
    // the file name alone, so a file inside a dot-named folder still counts.
    if (e.is_regular_file() && !name.starts_with(".")) {
      // Keys are "/" plus the path relative to dist with forward slashes, so dist/js/app.js
      // becomes "/js/app.js".
      expected.push_back("/" + e.path().lexically_relative(dist).generic_string());
    }
  }
  std::vector<std::string> keys;
  for (const auto& a : c.assets.entries()) keys.emplace_back(a.key);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAreArray(expected));
  EXPECT_THAT(keys, ::testing::IsSupersetOf({"/index.html", "/style.css", "/app.js"}));
  for (const auto& key : keys) {
    // substr(1) drops the key's leading slash to rebuild the path under dist, and the embedded
    // bytes must equal that file's bytes.
    EXPECT_EQ(c.assets.get(key).value(), testing_support::read_file(dist / key.substr(1))) << key;
  }
}

}  // namespace
}  // namespace vellora
