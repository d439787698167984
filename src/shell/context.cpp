/*
 * Assembles the fixed platform::Context: identity and package data from the product name and
 * version, one hidden window "main", the updater's feed and key, a single capability set, and a
 * window icon drawn here. The icon is the idle tray glyph, scaled up onto a rounded dark square.
 */
#include "shell/context.h"

#include <cmath>

#include "shell/diagnostics.h"
#include "shell/icons.h"
#include "shell/updater.h"

namespace vellora {
namespace app_config {

platform::Identity identity() {
  return {std::string(kProductName), std::string(diagnostics::VERSION), std::string(kIdentifier)};
}

platform::PackageInfo package_info() {
  return {std::string(kProductName), std::string(diagnostics::VERSION), "", "vellora-shell"};
}

platform::WindowConfig main_window() {
  platform::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 460;
  w.height = 640;
  w.min_width = 420;
  w.min_height = 520;
  w.center = false;
  w.visible = false;
  w.title_bar_style = platform::TitleBarStyle::Transparent;
  w.hidden_title = false;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.decorations = w.shadow = true;
  w.fullscreen = w.maximized = w.transparent = false;
  w.focus = w.focusable = true;
  w.always_on_top = w.always_on_bottom = w.visible_on_all_workspaces = w.content_protected = w.skip_taskbar = false;
  w.create = true;
  return w;
}

platform::UpdaterSettings updater_settings() {
  auto config = updater::plugin_config();
  return {config.endpoints, config.pubkey};
}

platform::Image default_window_icon() {
  constexpr std::uint32_t kSize = 1024;
  constexpr double kRadius = 200;
  constexpr std::uint8_t kBackground[3] = {31, 41, 55};
  const platform::Image glyph = icons::image_for(tray::State::Idle, /*dark=*/true);
  platform::Image icon(kSize, kSize);
  // The glyph's 44 pixels span the middle 880 (20 each).
  constexpr std::uint32_t kScale = 20;
  // (1024 − 880) / 2 = 72, so the glyph covers 72 to 951 on each axis, with a 72-pixel margin of
  // background around it.
  constexpr std::uint32_t kOffset = (kSize - 44 * kScale) / 2;
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      // qx and qy measure how far the pixel centre lies beyond the inner half-square of 312 (512 −
      // 200). The pixel is drawn when that overshoot falls within the radius. For example, at (0,
      // 0) qx = qy = 199.5, and 2 · 199.5² ≈ 79600 > 40000, so it is skipped; at (0, 512) qx =
      // 199.5 and qy = 0, giving 39800 ≤ 40000, so it is drawn.
      const double qx = std::max(std::fabs(x + 0.5 - kSize / 2.0) - (kSize / 2.0 - kRadius), 0.0);
      const double qy = std::max(std::fabs(y + 0.5 - kSize / 2.0) - (kSize / 2.0 - kRadius), 0.0);
      if (qx * qx + qy * qy > kRadius * kRadius) continue;
      std::uint8_t* p = icon.pixel(x, y);
      p[0] = kBackground[0];
      p[1] = kBackground[1];
      p[2] = kBackground[2];
      p[3] = 255;
      if (x < kOffset || y < kOffset || x >= kOffset + 44 * kScale || y >= kOffset + 44 * kScale) continue;
      // Integer division maps each 20 × 20 block to one glyph pixel; for example, x = 92 gives (92
      // − 72) / 20 = 1.
      const std::uint8_t* g = glyph.pixel((x - kOffset) / kScale, (y - kOffset) / kScale);
      // A fully transparent glyph pixel leaves the background; any other copies the glyph's
      // colour, and alpha stays 255.
      if (g[3] != 0) {
        p[0] = g[0];
        p[1] = g[1];
        p[2] = g[2];
      }
    }
  }
  return icon;
}

}  // namespace app_config

platform::Context generated_context(platform::AssetTable assets) {
  platform::Context c;
  c.identity = app_config::identity();
  c.package = app_config::package_info();
  c.windows = {app_config::main_window()};
  c.updater = app_config::updater_settings();
  // The single set, named "default", applies to the window "main" only.
  c.capabilities = {platform::Capability{
      "default",
      {"main"},
      true,
      {"core:app:default", "core:event:default", "core:image:default", "core:menu:default", "core:path:default",
       "core:resources:default", "core:tray:default", "core:webview:default", "core:window:default",
       "updater:default"}}};
  c.global_object = true;
  c.csp = std::nullopt;
  c.bundle_icon = "icons/Vellora.icns";
  c.default_window_icon = app_config::default_window_icon();
  c.assets = std::move(assets);
  return c;
}

}  // namespace vellora
