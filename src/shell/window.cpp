#include "shell/window.h"

#include "shell/dictation.h"
#include "shell/shell_state.h"
#include "shell/state_flags.h"
#include "shell/tray.h"

namespace vellora {

std::optional<platform::Theme> theme_of(const std::string& setting) {
  if (setting == "dark") return platform::Theme::Dark;
  if (setting == "light") return platform::Theme::Light;
  return std::nullopt;  // follow the system
}

bool position_on_screen(std::int32_t x, std::int32_t y, const Result<std::vector<platform::Monitor>>& monitors) {
  if (!monitors) return true;
  // Wide arithmetic: a monitor at the far end of the coordinate range must
  // not wrap around into a false answer.
  const std::int64_t px = x, py = y;
  for (const auto& m : *monitors) {
    const std::int64_t mx = m.position.x, my = m.position.y;
    const std::int64_t mw = m.size.width, mh = m.size.height;
    if (mx - 100 <= px && my - 40 <= py && px < mx + mw - 60 && py < my + mh - 60) return true;
  }
  return false;
}

void restore_geometry(platform::Window& window, const Settings& settings) {
  if (settings.window_w && settings.window_h) {
    (void)window.set_size({*settings.window_w, *settings.window_h});
  }
  if (settings.window_x && settings.window_y) {
    if (position_on_screen(*settings.window_x, *settings.window_y, window.available_monitors())) {
      (void)window.set_position({*settings.window_x, *settings.window_y});
    }
  }
}

Locked<std::optional<std::chrono::steady_clock::time_point>>& LAST_SAVE() { return shell_state().last_save; }

bool claim_geometry_save(std::chrono::steady_clock::time_point now) {
  auto last = LAST_SAVE().lock();
  if (last.broken()) return false;
  if (*last && std::chrono::duration_cast<std::chrono::milliseconds>(now - **last).count() <= 399) return false;
  *last = now;
  return true;
}

namespace {

// What dictation is doing, as the tray must show it: a wanted session
// records; models loading for a start, a warm-up or a model switch load.
tray::State dictation_state(const platform::AppHandle& app) {
  if (dictation::service(app).is_running()) return tray::State::Recording;
  if (state_flags::LOADING()) return tray::State::Loading;
  return tray::State::Idle;
}

void follow_theme(const platform::AppHandle& app) {
  const tray::State state = dictation_state(app);
  const bool dark = tray::system_is_dark(app);
  if (tray::DARK_MENU_BAR().exchange(dark) == dark) return;
  tray::set_state(app, state);
}

void save_geometry(platform::Window& window) {
  // The stamp counts even when the window cannot be read below.
  if (!claim_geometry_save(std::chrono::steady_clock::now())) return;
  auto position = window.outer_position();
  auto size = window.outer_size();
  if (!position || !size) return;
  settings::update([&](Settings& s) {
    s.window_x = position->x;
    s.window_y = position->y;
    s.window_w = size->width;
    s.window_h = size->height;
  });
}

}  // namespace

void on_window_event(platform::Window& window, const platform::WindowEvent& event) {
  using Kind = platform::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::ThemeChanged:
      follow_theme(window.app());
      break;
    case Kind::Moved:
    case Kind::Resized:
      save_geometry(window);
      break;
    case Kind::CloseRequested:
      event.prevent_close();
      (void)window.hide();
      // Hiding the window changes nothing about dictation: a session goes on
      // recording and models go on loading, and the tray keeps saying so
      // (with Stop enabled) until they end.
      if (dictation_state(window.app()) == tray::State::Idle) dictation::emit_status(window.app(), "idle");
      break;
  }
}

}  // namespace vellora
