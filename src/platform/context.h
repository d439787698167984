// The application context: the fixed configuration the desktop shell runs
// with (identity, windows, updater settings, page permissions, the default
// window icon and the embedded front-end). Built once before the event loop
// runs and read-only afterwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/assets.h"
#include "platform/image.h"
#include "platform/window.h"

namespace vellora::platform {

struct Identity {
  std::string product_name;  // the application's name and window titles
  std::string version;       // semantic version of the running release
  std::string identifier;    // reverse-DNS id; names the per-user data folder
};

// The name the running instance's files go by (its run-time folder, lock and
// socket): the identifier, or "vellora" when there is none.
inline std::string instance_name(const Identity& identity) {
  return identity.identifier.empty() ? std::string("vellora") : identity.identifier;
}

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string crate_name;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };

// One window the shell creates at start-up. Sizes are logical points.
struct WindowConfig {
  std::string label;
  std::string url;  // a page of the asset table, relative to its root ("index.html")
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool visible = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool focus = true;
  bool focusable = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool hidden_title = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<Theme> theme;  // none: follow the system
  bool create = true;
};

// Which of the shell's own operations the page may call. The page here only
// listens to events; the application's commands need no entry.
// What the updater plug-in is configured with (platform/updater.h).
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // release-document addresses, tried in order
  std::string pubkey;                  // Base64 of the Minisign public-key file
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  bool local = true;  // applies to the embedded page only
  std::vector<std::string> permissions;
};

struct Context {
  Identity identity;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  UpdaterSettings updater;
  std::vector<Capability> capabilities;
  bool global_object = true;         // the page reaches invoke/listen through one global object
  std::optional<std::string> csp;    // content-security policy of the served page; none here
  std::string bundle_icon;           // the bundle's icon file, relative to the project
  Image default_window_icon;
  AssetTable assets;
};

}  // namespace vellora::platform
