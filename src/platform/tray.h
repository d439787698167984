// Tray icons. An icon is registered under an id and found again by it.
//
//   TrayIconOptions options;
//   options.id = "main";
//   options.icon = icons::image_for(State::Idle, dark);
//   options.icon_is_template = true;
//   options.tooltip = "Vellora AI";
//   options.menu = menu;
//   options.on_menu_event = [](const AppHandle& app, const std::string& id) { … };  // event-loop thread
//   auto tray = app.create_tray(std::move(options));
//   …
//   if (auto tray = app.tray_by_id("main")) tray->set_tooltip("Vellora AI — Ready");  // any thread, waits
//
// On Linux the icon is a StatusNotifierItem (Ayatana AppIndicator) whose menu
// is exported over D-Bus; there is no template rendering, so the given pixels
// are shown as they are and the template flag is only kept.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/image.h"
#include "platform/menu.h"

namespace vellora::platform {

class AppHandle;

using MenuEventHandler = std::function<void(const AppHandle& app, const std::string& item_id)>;

struct TrayIconOptions {
  std::string id{};
  Image icon{};
  bool icon_is_template = false;
  std::optional<std::string> tooltip{};
  std::optional<Menu> menu{};
  bool menu_on_left_click = true;
  MenuEventHandler on_menu_event{};
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;

  virtual const std::string& id() const = 0;
  // Each carried out by the event-loop thread while the caller waits.
  virtual Status set_icon(const Image& icon) = 0;
  virtual Status set_icon_as_template(bool is_template) = 0;
  virtual Status set_tooltip(std::optional<std::string> tooltip) = 0;
  // Replaces the whole menu; live items of the old menu are released.
  virtual Status set_menu(const Menu& menu) = 0;
};

}  // namespace vellora::platform
