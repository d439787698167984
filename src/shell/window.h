// Window "main": its theme, geometry restore and save, close to hide, and
// the tray glyph following the system's appearance.
//
//   restore_geometry(*window, settings);   // setup
//   on_window_event(window, event);        // every window event, event-loop thread
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/locked.h"
#include "platform/window.h"
#include "shell/settings.h"

namespace vellora {

// The window theme of a theme setting: dark for "dark", light for "light",
// none (follow the system) for anything else.
std::optional<platform::Theme> theme_of(const std::string& setting);

// ---- geometry ----

// Whether a stored outer position lies on one of the monitors (with the
// margins that keep the title bar reachable). A list that cannot be read
// counts as on screen, an empty one as off screen.
bool position_on_screen(std::int32_t x, std::int32_t y, const Result<std::vector<platform::Monitor>>& monitors);

// Applies the stored size and, when it is on screen, the stored position.
void restore_geometry(platform::Window& window, const Settings& settings);

// ---- window events ----

// Theme changes redraw the tray glyph, moves and resizes save the geometry
// (at most once every 400 ms), and the close button hides the window.
void on_window_event(platform::Window& window, const platform::WindowEvent& event);

// The moment of the last geometry save, in the shell state.
Locked<std::optional<std::chrono::steady_clock::time_point>>& LAST_SAVE();

// The throttle of the geometry save: true, and `now` stored, when no save
// happened yet or the last one is at least 400 ms before `now`. False with a
// broken lock.
bool claim_geometry_save(std::chrono::steady_clock::time_point now);

}  // namespace vellora
