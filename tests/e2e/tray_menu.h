// The vellora program's tray menu as a tray host sees it, read and clicked
// over the session bus.
//
//   auto bus = bus_name_of_pid(app.pid(), kItemPath, 20s);
//   const TrayMenu tray(*bus);
//   tray.click("Start Dictation");
//   wait_until([&] { return tray.recording(); }, 60s, kTrayPoll);
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "support/dbus_menu.h"
#include "support/wait.h"

namespace vellora::testing_support {

constexpr const char* kItemPath = "/org/ayatana/NotificationItem/vellora";
constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/vellora/Menu";
// Each look at the tray is a gdbus call: ten a second are enough.
constexpr auto kTrayPoll = std::chrono::milliseconds(100);

class TrayMenu {
 public:
  explicit TrayMenu(std::string bus) : bus_(std::move(bus)) {}

  std::optional<DbusMenuItem> read() const {
    auto menu = read_dbus_menu(bus_, kMenuPath);
    if (!menu) return std::nullopt;
    return *menu;
  }
  std::string status() const {
    auto menu = read();
    return menu && !menu->children.empty() ? menu->children.front().label : "<no menu>";
  }
  bool enabled(const std::string& label) const {
    auto menu = read();
    if (!menu) return false;
    const DbusMenuItem* item = menu->find_label(label);
    return item != nullptr && item->enabled;
  }
  // The program rebuilds its menu when its state changes, and a click on
  // an item of the menu it just replaced is refused: read it again then, as
  // a tray host does when the layout changed.
  Status click(const std::string& label) const {
    Status clicked = fail("the menu cannot be read");
    wait_until(
        [&] {
          auto menu = read();
          if (!menu) return false;
          const DbusMenuItem* item = menu->find_label(label);
          if (item == nullptr) {
            clicked = fail("no item " + label);
            return false;
          }
          clicked = click_dbus_menu(bus_, kMenuPath, item->id);
          return clicked.has_value();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(200));
    return clicked;
  }
  // Recording: the stop item is enabled, the start item not, and the status
  // line counts the recording time.
  bool recording() const {
    return enabled("Stop Dictation") && !enabled("Start Dictation") && status().starts_with("Recording ");
  }
  bool idle() const { return enabled("Start Dictation") && !enabled("Stop Dictation") && status() == "Ready\tv0.3.0"; }

 private:
  std::string bus_;
};

}  // namespace vellora::testing_support
