/*
 * Draws the 44×44 tray glyph pixel by pixel: three rounded bars of different heights, centred
 * vertically, and for any state but Idle a badge in the lower right made of a glyph-coloured disc
 * under a smaller state-coloured disc. Each pixel is tested at its centre and is either left
 * untouched or set fully opaque.
 */
#include "shell/icons.h"

#include <algorithm>
#include <cmath>

#include "shell/glyph_colours.h"

namespace vellora::icons {
namespace {

constexpr int kSize = 44;

void set(platform::Image& image, int x, int y, const glyphs::Rgb& colour) {
  std::uint8_t* p = image.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  p[0] = colour[0];
  p[1] = colour[1];
  p[2] = colour[2];
  p[3] = 255;
}

// A 5-pixel wide bar with rounded ends. The centre is a whole number, so the
// ends come out lopsided by half a pixel; that is the glyph's look.
void draw_bar(platform::Image& image, int x0, int h, const glyphs::Rgb& colour) {
  const int y0 = (kSize - h) / 2;
  // The corner radius is capped at 2 (5 / 2); every bar drawn here is taller than 5, so r is 2.
  const int r = std::min(h, 5) / 2;
  const float rf = static_cast<float>(r);
  const float cx = static_cast<float>(x0 + 2);
  // For h = 17: y0 = 13, rows 13 to 29 have their centre at 21.5, but cy = 21.
  const float cy = static_cast<float>(y0 + h / 2);
  const float half_h = static_cast<float>(h) / 2.0f;
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x <= x0 + 4; ++x) {
      const float qx = std::max(std::fabs(static_cast<float>(x) + 0.5f - cx) - 2.5f + rf, 0.0f);
      const float qy = std::max(std::fabs(static_cast<float>(y) + 0.5f - cy) - half_h + rf, 0.0f);
      if (qx * qx + qy * qy <= rf * rf) set(image, x, y, colour);
    }
  }
}

void draw_disc(platform::Image& image, float radius_squared, const glyphs::Rgb& colour) {
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - 32.0f;
      const float dy = static_cast<float>(y) + 0.5f - 32.0f;
      if (dx * dx + dy * dy <= radius_squared) set(image, x, y, colour);
    }
  }
}

}  // namespace

platform::Image image_for(tray::State state, bool dark) {
  platform::Image image(kSize, kSize);
  const glyphs::Rgb colour = glyphs::glyph_colour(dark);
  draw_bar(image, 11, 14, colour);
  draw_bar(image, 20, 26, colour);
  draw_bar(image, 29, 17, colour);
  if (state != tray::State::Idle) {
    draw_disc(image, 56.25f, colour);  // ring
    // Painted over the first disc, this leaves a ring 1.5 pixels wide (radii 7.5 and 6) around the
    // badge colour.
    draw_disc(image, 36.0f, state == tray::State::Recording ? glyphs::kRecordingBadge : glyphs::kLoadingBadge);
  }
  return image;
}

}  // namespace vellora::icons
