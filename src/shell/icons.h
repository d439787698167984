// The tray glyph, drawn at run time: three bars, and for recording and
// loading a coloured badge. No smoothing: pixels are either transparent or
// opaque, so the idle glyph works as a template image.
#pragma once

#include "platform/image.h"
#include "shell/tray_state.h"

namespace vellora::icons {

// 44×44, in the glyph colour for a dark or a light menu bar.
platform::Image image_for(tray::State state, bool dark);

}  // namespace vellora::icons
