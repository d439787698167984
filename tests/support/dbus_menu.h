// Reading and driving a tray icon over the session bus with gdbus, as a tray
// host would: the StatusNotifierItem's properties and its exported menu
// (com.canonical.dbusmenu).
//
//   auto name = bus_name_of_pid(app.pid(), "/org/ayatana/NotificationItem/vellora", 10s);
//   auto menu = read_dbus_menu(*name, "/org/ayatana/NotificationItem/vellora/Menu");
//   const DbusMenuItem* start = menu->find_label("Start Dictation");
//   click_dbus_menu(*name, path, start->id);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace vellora::testing_support {

struct DbusMenuItem {
  int id = 0;
  std::string label;
  bool enabled = true;                           // "enabled" absent means enabled
  std::string type;                              // "separator", or empty for an item
  std::optional<int> toggle_state;               // check items: 0 or 1
  std::vector<std::vector<std::string>> shortcut;  // e.g. {{"Alt", "Super", "d"}}
  bool has_icon = false;
  std::vector<DbusMenuItem> children;

  // Depth first; null when absent.
  const DbusMenuItem* find_label(const std::string& text) const;
};

// The unique bus name of the process's connection that exports `object_path`
// (a process may hold several connections); waits up to `limit` for it,
// asking again every `poll`.
Result<std::string> bus_name_of_pid(pid_t pid, const std::string& object_path, std::chrono::milliseconds limit,
                                    std::chrono::milliseconds poll = std::chrono::milliseconds(100));

Result<DbusMenuItem> read_dbus_menu(const std::string& bus_name, const std::string& menu_path);
Status click_dbus_menu(const std::string& bus_name, const std::string& menu_path, int item_id);

// A property of org.kde.StatusNotifierItem as text (strings without quotes).
Result<std::string> notifier_property(const std::string& bus_name, const std::string& item_path,
                                      const std::string& property);

}  // namespace vellora::testing_support
