// The six tray-menu glyphs, drawn at run time with 4×4 supersampling.
#pragma once

#include "platform/image.h"

namespace vellora::menu_icons {

// Kinds, in menu order.
enum Kind { kStart = 0, kStop = 1, kOpen = 2, kCopyLast = 3, kSettings = 4, kQuit = 5 };

// 32×32, in the glyph colour for a dark or a light menu bar.
platform::Image image(int kind, bool dark);

}  // namespace vellora::menu_icons
