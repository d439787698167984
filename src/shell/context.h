// The application's fixed configuration: identity, the window "main", the
// updater's settings, the page's permissions and the embedded front-end,
// assembled into the context the desktop shell runs with.
//
//   auto context = generated_context(assets::dist_assets());   // on the context-builder thread
#pragma once

#include <string_view>

#include "platform/context.h"

namespace vellora {

namespace app_config {

inline constexpr std::string_view kProductName = "Vellora";
inline constexpr std::string_view kIdentifier = "com.vellorahq.vellora";
// The version is diagnostics::VERSION; the updater's feed and key are
// updater::plugin_config()'s.

platform::Identity identity();
platform::PackageInfo package_info();
platform::WindowConfig main_window();
platform::UpdaterSettings updater_settings();
// 1024 × 1024 RGBA: the three bars on a rounded square.
platform::Image default_window_icon();

}  // namespace app_config

// The context of the running application. No side effects; called once by
// start-up on a thread of its own.
platform::Context generated_context(platform::AssetTable assets);

}  // namespace vellora
