// A menu as plain data, built on any thread and handed to a tray icon, which
// turns it into system menu items on the event-loop thread.
//
//   auto status = MenuItemHandle::create("status", "Ready\tv0.3.0", /*enabled=*/false);
//   Menu menu;
//   menu.items = {MenuItem::live(status), Separator{},
//                 MenuItem{.id = "start", .text = "Start Dictation", .accelerator = "Alt+Super+KeyD"},
//                 Submenu{.text = "Models…", .items = {CheckMenuItem{.id = "stt:small", .text = "…", .checked = true}}}};
//   tray->set_menu(menu);
//   status->set_text("Recording 0:05\tv0.3.0");   // later, any thread: changed in place
//
// An accelerator is shown as the item's keyboard shortcut. It is read like a
// global shortcut (platform/global_shortcut.h); a text that does not parse
// gives an item without a shortcut.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "platform/image.h"

namespace vellora::platform {

// A plain item whose text can be changed in place after the menu is shown.
// Thread-safe; the text change is carried out by the event-loop thread while
// the caller waits. A handle of a menu that has been replaced only keeps its
// text.
class MenuItemHandle {
 public:
  static std::shared_ptr<MenuItemHandle> create(std::string id, std::string text, bool enabled = true);

  const std::string& id() const { return id_; }
  bool enabled() const { return enabled_; }
  std::string text() const;
  Status set_text(std::string text);

  // Back-end side: the tray showing the item binds a function that changes
  // the shown text (called without the handle's lock held); `owner` tells
  // bindings apart so that a replaced menu only drops its own.
  using Apply = std::function<Status(const std::string& text)>;
  void bind(const void* owner, Apply apply);
  void unbind(const void* owner);

 private:
  MenuItemHandle(std::string id, std::string text, bool enabled)
      : id_(std::move(id)), enabled_(enabled), text_(std::move(text)) {}

  const std::string id_;
  const bool enabled_;
  mutable std::mutex mutex_;
  std::string text_;
  const void* owner_ = nullptr;
  Apply apply_;
};

struct MenuItem {
  std::string id{};
  std::string text{};
  bool enabled = true;
  std::optional<std::string> accelerator{};
  std::optional<Image> icon{};
  // Set for an item whose text changes in place; its text and enabled state
  // then come from the handle.
  std::shared_ptr<MenuItemHandle> handle{};

  static MenuItem live(const std::shared_ptr<MenuItemHandle>& handle);
};

struct CheckMenuItem {
  std::string id{};
  std::string text{};
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator{};
};

struct Separator {};

struct MenuEntry;

struct Submenu {
  std::string text{};
  bool enabled = true;
  std::vector<MenuEntry> items{};
};

struct MenuEntry : std::variant<MenuItem, CheckMenuItem, Separator, Submenu> {
  using variant::variant;
};

struct Menu {
  std::vector<MenuEntry> items{};
};

// The item (plain or check) with this id, searched depth first through
// submenus; null when there is none.
const MenuEntry* find_item(const Menu& menu, std::string_view id);
// The text an entry shows now (a live item's current text); empty for a separator.
std::string entry_text(const MenuEntry& entry);
bool entry_enabled(const MenuEntry& entry);

}  // namespace vellora::platform
