#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "shell/glyph_colours.h"
#include "shell/icons.h"
#include "shell/menu_icons.h"

namespace vellora {
namespace {

using platform::Image;

bool opaque(const Image& img, int x, int y) { return img.pixel(x, y)[3] == 255; }

std::array<std::uint8_t, 4> px(const Image& img, int x, int y) {
  const auto* p = img.pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// Opaque columns of one row within [from, to].
std::vector<int> row_columns(const Image& img, int y, int from, int to) {
  std::vector<int> cols;
  for (int x = from; x <= to; ++x) {
    if (opaque(img, x, y)) cols.push_back(x);
  }
  return cols;
}

std::vector<int> range(int a, int b) {
  std::vector<int> v;
  for (int i = a; i <= b; ++i) v.push_back(i);
  return v;
}

TEST(TrayGlyphTest, IdleBarsHaveTheirLopsidedEnds) {
  const Image img = icons::image_for(tray::State::Idle, true);
  ASSERT_EQ(img.width, 44u);
  ASSERT_EQ(img.height, 44u);
  struct Bar {
    int x0, top, bottom;
    std::vector<int> narrow_rows;
  };
  for (const Bar& bar : {Bar{11, 15, 28, {15, 16, 27, 28}}, Bar{20, 9, 34, {9, 10, 33, 34}}}) {
    for (int y = 0; y < 44; ++y) {
      SCOPED_TRACE(testing::Message() << "bar " << bar.x0 << " row " << y);
      auto cols = row_columns(img, y, bar.x0 - 1, bar.x0 + 5);
      if (y < bar.top || y > bar.bottom) {
        EXPECT_TRUE(cols.empty());
      } else if (std::count(bar.narrow_rows.begin(), bar.narrow_rows.end(), y)) {
        EXPECT_EQ(cols, range(bar.x0, bar.x0 + 3));
      } else {
        EXPECT_EQ(cols, range(bar.x0, bar.x0 + 4));
      }
    }
  }
  // Bar 3: 4 wide in row 13, 5 wide in rows 14 to 27, 4 in row 28, 2 in row 29.
  EXPECT_EQ(row_columns(img, 12, 28, 34), std::vector<int>{});
  EXPECT_EQ(row_columns(img, 13, 28, 34), range(29, 32));
  for (int y = 14; y <= 27; ++y) EXPECT_EQ(row_columns(img, y, 28, 34), range(29, 33)) << y;
  EXPECT_EQ(row_columns(img, 28, 28, 34), range(29, 32));
  EXPECT_EQ(row_columns(img, 29, 28, 34), range(30, 31));
  EXPECT_EQ(row_columns(img, 30, 26, 43), std::vector<int>{});
}

TEST(TrayGlyphTest, BadgesDifferOnlyInTheDotColour) {
  for (bool dark : {true, false}) {
    const auto colour = glyphs::glyph_colour(dark);
    const Image rec = icons::image_for(tray::State::Recording, dark);
    const Image load = icons::image_for(tray::State::Loading, dark);
    EXPECT_EQ(px(rec, 31, 31), (std::array<std::uint8_t, 4>{16, 185, 129, 255}));
    EXPECT_EQ(px(load, 31, 31), (std::array<std::uint8_t, 4>{245, 158, 11, 255}));
    EXPECT_EQ(px(rec, 25, 32), (std::array<std::uint8_t, 4>{colour[0], colour[1], colour[2], 255}));
    int differing = 0;
    for (int y = 0; y < 44; ++y) {
      for (int x = 0; x < 44; ++x) {
        if (px(rec, x, y) != px(load, x, y)) {
          ++differing;
          // Only the dot (rows and columns 26 to 37) differs.
          EXPECT_TRUE(x >= 26 && x <= 37 && y >= 26 && y <= 37) << x << "," << y;
        }
      }
    }
    EXPECT_GT(differing, 100);
  }
  // The idle glyph has nothing where the badge goes.
  const Image idle = icons::image_for(tray::State::Idle, true);
  EXPECT_EQ(px(idle, 31, 31)[3], 0);
  EXPECT_EQ(px(idle, 37, 37)[3], 0);
}

// FNV-1a, to pin every pixel of every glyph.
std::uint64_t fingerprint(const Image& img) {
  std::uint64_t h = 1469598103934665603ULL;
  for (auto b : img.rgba) {
    h ^= b;
    h *= 1099511628211ULL;
  }
  return h;
}

TEST(GlyphTest, DarkAndLightDifferOnlyInColour) {
  auto same_alpha = [](const Image& a, const Image& b) {
    for (std::size_t i = 3; i < a.rgba.size(); i += 4) {
      if (a.rgba[i] != b.rgba[i]) return false;
    }
    return a.rgba != b.rgba;
  };
  for (auto state : {tray::State::Idle, tray::State::Recording, tray::State::Loading}) {
    Image dark = icons::image_for(state, true);
    Image light = icons::image_for(state, false);
    EXPECT_TRUE(same_alpha(dark, light));
  }
  for (int kind = 0; kind < 6; ++kind) {
    EXPECT_TRUE(same_alpha(menu_icons::image(kind, true), menu_icons::image(kind, false))) << kind;
  }
}

TEST(MenuGlyphTest, AlphaIsCoverageOfSixteenSamples) {
  const std::set<int> allowed{0, 16, 32, 48, 64, 80, 96, 112, 128, 143, 159, 175, 191, 207, 223, 239, 255};
  for (int kind = 0; kind < 6; ++kind) {
    SCOPED_TRACE(kind);
    const Image img = menu_icons::image(kind, false);
    ASSERT_EQ(img.width, 32u);
    ASSERT_EQ(img.height, 32u);
    std::set<int> seen;
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
      EXPECT_EQ(img.rgba[i], 26);
      EXPECT_EQ(img.rgba[i + 1], 28);
      EXPECT_EQ(img.rgba[i + 2], 32);
      EXPECT_TRUE(allowed.count(img.rgba[i + 3])) << int(img.rgba[i + 3]);
      seen.insert(img.rgba[i + 3]);
    }
    EXPECT_TRUE(seen.count(0));
    EXPECT_TRUE(seen.count(255));
  }
}

TEST(MenuGlyphTest, ShapeFacts) {
  const Image stop = menu_icons::image(menu_icons::kStop, true);
  EXPECT_EQ(px(stop, 16, 16), (std::array<std::uint8_t, 4>{236, 238, 242, 255}));
  EXPECT_EQ(px(stop, 0, 0), (std::array<std::uint8_t, 4>{236, 238, 242, 0}));

  // Power: the ring is open at the top, where the stem runs through the gap.
  const Image power = menu_icons::image(menu_icons::kQuit, true);
  // Pixel centre (x, y) maps to image coordinates (col + 0.5 - 16, row + 0.5 - 16).
  auto alpha_at = [](const Image& img, float x, float y) {
    return img.pixel(static_cast<int>(x + 16.0f), static_cast<int>(y + 16.0f))[3];
  };
  EXPECT_EQ(alpha_at(power, 0.5f, -9.5f), 255);   // stem inside the gap
  EXPECT_EQ(alpha_at(power, -4.5f, -8.3f), 0);    // gap beside the stem, ring radius
  EXPECT_EQ(alpha_at(power, 9.5f, 0.5f), 255);    // ring on the right
  EXPECT_EQ(alpha_at(power, 0.5f, 9.5f), 255);    // ring at the bottom

  // Copy: the back sheet shows only its left edge below y = 2 and bottom edge left of x = 2.
  const Image copy = menu_icons::image(menu_icons::kCopyLast, true);
  EXPECT_EQ(alpha_at(copy, -9.5f, 5.5f), 255);   // back sheet, left edge
  EXPECT_EQ(alpha_at(copy, -5.5f, 10.5f), 255);  // back sheet, bottom edge
  EXPECT_EQ(alpha_at(copy, -9.5f, -5.5f), 0);    // back sheet's left edge above y = 2 is hidden
  EXPECT_EQ(alpha_at(copy, 9.5f, -5.5f), 255);   // front sheet, right edge

  // Gear: a round hole in the middle.
  const Image gear = menu_icons::image(menu_icons::kSettings, true);
  EXPECT_EQ(px(gear, 16, 16)[3], 0);
  EXPECT_EQ(alpha_at(gear, 12.5f, 0.5f), 255);  // a tooth on the right (cos 8a ≈ 1)
}

TEST(GlyphTest, GoldenFingerprints) {
  // Any change of a single pixel of any glyph changes these.
  const std::uint64_t expected_tray[] = {0xa092f9f471be20b3ULL, 0x9e7ec9b26c8dac53ULL, 0x5eae277f0eb30c6eULL,
                                         0xa2c29e00e0e8c004ULL, 0xe8bb30805246af9eULL, 0x80aaa830f03a6f24ULL};
  const std::uint64_t expected_menu[] = {0x444649b5b301188bULL, 0x1f496f65c27fbce3ULL, 0xec6fa4500493af8aULL,
                                         0x5016f88c20c91063ULL, 0x1b2da3ff24d156bbULL, 0xa3cb5c674731c467ULL};
  int i = 0;
  for (auto state : {tray::State::Idle, tray::State::Recording, tray::State::Loading}) {
    for (bool dark : {true, false}) EXPECT_EQ(fingerprint(icons::image_for(state, dark)), expected_tray[i++]);
  }
  for (int kind = 0; kind < 6; ++kind) EXPECT_EQ(fingerprint(menu_icons::image(kind, true)), expected_menu[kind]);
}

}  // namespace
}  // namespace vellora
