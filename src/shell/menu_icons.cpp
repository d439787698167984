/*
 * Renders 32×32 menu-item icons with smoothed edges. Each kind maps to a shape predicate in a
 * space centred on the icon, one unit per pixel with y growing downward. image samples each pixel
 * on a 4×4 grid and turns the share of samples inside the shape into alpha, all in the glyph
 * colour.
 */
#include "shell/menu_icons.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "shell/glyph_colours.h"

namespace vellora::menu_icons {
namespace {

constexpr int kSize = 32;
constexpr int kSamples = kSize * 4;

// Rounded rectangle centred on (cx, cy) with half sizes hw, hh and corner radius r.
bool rounded_rect(float x, float y, float cx, float cy, float hw, float hh, float r) {
  const float ax = std::fabs(x - cx);
  const float ay = std::fabs(y - cy);
  // A point outside the bounding box fails at once. Inside it, qx and qy measure how far the point
  // lies beyond the straight edges into a corner, and such a point must be within r of that
  // corner's centre.
  if (ax > hw || ay > hh) return false;
  const float qx = std::max(ax - (hw - r), 0.0f);
  const float qy = std::max(ay - (hh - r), 0.0f);
  return qx * qx + qy * qy <= r * r;
}

// Segment from (ax, ay) to (bx, by), thickened by r.
bool capsule(float x, float y, float ax, float ay, float bx, float by, float r) {
  const float dx = bx - ax;
  const float dy = by - ay;
  const float len2 = dx * dx + dy * dy;
  // t is the point's projection onto the segment, clamped to its ends; a zero-length segment tests
  // only the distance to (ax, ay).
  float t = len2 > 0.0f ? ((x - ax) * dx + (y - ay) * dy) / len2 : 0.0f;
  t = std::clamp(t, 0.0f, 1.0f);
  const float px = ax + t * dx - x;
  const float py = ay + t * dy - y;
  return px * px + py * py <= r * r;
}

bool microphone(float x, float y) {
  if (rounded_rect(x, y, 0.0f, -4.5f, 3.6f, 6.6f, 3.6f)) return true;
  const float hy = y - 1.0f;
  const float d = std::sqrt(x * x + hy * hy);
  // The lower half of a ring around (0, 1), with radii 6.2 to 8.4.
  if (d >= 6.2f && d <= 8.4f && y >= 1.0f) return true;
  return capsule(x, y, 0.0f, 9.0f, 0.0f, 12.5f, 1.3f) || capsule(x, y, -3.6f, 12.6f, 3.6f, 12.6f, 1.2f);
}

bool stop_square(float x, float y) { return rounded_rect(x, y, 0.0f, 0.0f, 9.0f, 9.0f, 3.0f); }

bool window(float x, float y) {
  if (rounded_rect(x, y, 0.0f, 0.0f, 11.0f, 9.0f, 3.0f) && !rounded_rect(x, y, 0.0f, 0.0f, 8.8f, 6.8f, 0.8f)) return true;
  if (y >= -6.8f && y <= -4.6f && std::fabs(x) <= 11.0f) return true;
  const float dx = x + 7.4f;
  const float dy = y + 1.4f;
  return dx * dx + dy * dy <= 0.81f;
}

bool sheet(float x, float y, float cx, float cy) {
  return rounded_rect(x, y, cx, cy, 7.6f, 9.0f, 2.2f) && !rounded_rect(x, y, cx, cy, 5.6f, 7.0f, 0.2f);
}

bool two_sheets(float x, float y) {
  if (sheet(x, y, 2.6f, -2.6f)) return true;
  // The front sheet is drawn only where x < 2 and y > 2, which cuts away its top and right parts.
  return x < 2.0f && y > 2.0f && sheet(x, y, -2.6f, 2.6f);
}

bool gear(float x, float y) {
  const float d = std::sqrt(x * x + y * y);
  if (d < 3.4f) return false;
  const float a = std::atan2(y, x);
  // Eight teeth: cos(8a) > 0.3 for about 40% of each 45° period, and there the radius reaches 13.4
  // instead of 10.6.
  const float outer = std::cos(8.0f * a) > 0.3f ? 13.4f : 10.6f;
  return d <= outer;
}

bool power(float x, float y) {
  if (capsule(x, y, 0.0f, -11.6f, 0.0f, -1.6f, 1.3f)) return true;
  const float d = std::sqrt(x * x + y * y);
  if (d < 8.0f || d > 10.4f) return false;
  const float a = std::atan2(y, x);
  // With y pointing down, the angle -π/2 points up, so the ring is left open within 0.62 rad
  // either side of straight up, where the stem runs.
  return !(std::fabs(a + std::numbers::pi_v<float> / 2.0f) < 0.62f);
}

bool inside(int kind, float x, float y) {
  switch (kind) {
    case kStart: return microphone(x, y);
    case kStop: return stop_square(x, y);
    case kOpen: return window(x, y);
    case kCopyLast: return two_sheets(x, y);
    case kSettings: return gear(x, y);
    case kQuit: return power(x, y);
    // An unknown kind matches no sample and gives a fully transparent image.
    default: return false;
  }
}

}  // namespace

platform::Image image(int kind, bool dark) {
  platform::Image image(kSize, kSize);
  const glyphs::Rgb colour = glyphs::glyph_colour(dark);
  int counts[kSize][kSize] = {};
  for (int i = 0; i < kSamples; ++i) {
    const float y = (static_cast<float>(i) + 0.5f) * 0.25f - 16.0f;
    for (int j = 0; j < kSamples; ++j) {
      const float x = (static_cast<float>(j) + 0.5f) * 0.25f - 16.0f;
      if (inside(kind, x, y)) ++counts[i / 4][j / 4];
    }
  }
  for (int row = 0; row < kSize; ++row) {
    for (int col = 0; col < kSize; ++col) {
      std::uint8_t* p = image.pixel(static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(row));
      p[0] = colour[0];
      p[1] = colour[1];
      p[2] = colour[2];
      // Alpha is the share of the 16 samples inside: 8 of 16 gives lround(127.5) = 128, and 16
      // gives 255.
      const long alpha = std::lround(255.0 * counts[row][col] / 16.0);
      p[3] = static_cast<std::uint8_t>(std::min(alpha, 255L));
    }
  }
  return image;
}

}  // namespace vellora::menu_icons
