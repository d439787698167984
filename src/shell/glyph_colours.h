// Colours shared by the tray glyph and the menu glyphs.
#pragma once

#include <array>
#include <cstdint>

namespace vellora::glyphs {

using Rgb = std::array<std::uint8_t, 3>;

inline constexpr Rgb kOnDark{236, 238, 242};
inline constexpr Rgb kOnLight{26, 28, 32};
inline constexpr Rgb kRecordingBadge{16, 185, 129};
inline constexpr Rgb kLoadingBadge{245, 158, 11};

inline constexpr Rgb glyph_colour(bool dark) { return dark ? kOnDark : kOnLight; }

}  // namespace vellora::glyphs
