/*
 * Backs live menu items: a MenuItemHandle holds an item's text under a mutex, and a back end that
 * shows the item binds an apply callback so that set_text reaches the shown menu. find_item and
 * the entry_ helpers walk Menu entries, reading text and enabled state through a handle where one
 * is attached.
 */
#include "platform/menu.h"

namespace vellora::platform {

std::shared_ptr<MenuItemHandle> MenuItemHandle::create(std::string id, std::string text, bool enabled) {
  return std::shared_ptr<MenuItemHandle>(new MenuItemHandle(std::move(id), std::move(text), enabled));
}

std::string MenuItemHandle::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

Status MenuItemHandle::set_text(std::string text) {
  Apply apply;
  {
    std::lock_guard lock(mutex_);
    // Copied rather than moved, since the same text is then passed to apply.
    text_ = text;
    apply = apply_;
  }
  // Without the lock: the event-loop thread takes it when it shows a menu.
  if (!apply) return {};
  return apply(text);
}

void MenuItemHandle::bind(const void* owner, Apply apply) {
  std::lock_guard lock(mutex_);
  owner_ = owner;
  apply_ = std::move(apply);
}

void MenuItemHandle::unbind(const void* owner) {
  std::lock_guard lock(mutex_);
  // A stale owner cannot clear a binding that a newer owner has made.
  if (owner_ != owner) return;
  owner_ = nullptr;
  apply_ = nullptr;
}

// The plain fields hold a snapshot; later reads through entry_text and entry_enabled go through
// the handle.
MenuItem MenuItem::live(const std::shared_ptr<MenuItemHandle>& handle) {
  MenuItem item;
  item.id = handle->id();
  item.text = handle->text();
  item.enabled = handle->enabled();
  item.handle = handle;
  return item;
}

namespace {

// Depth-first in order: the first matching item or check item wins, a submenu's items are searched
// before its later siblings, and submenus themselves are only searched, never matched.
const MenuEntry* find_in(const std::vector<MenuEntry>& items, std::string_view id) {
  for (const auto& entry : items) {
    if (const auto* item = std::get_if<MenuItem>(&entry); item && item->id == id) return &entry;
    if (const auto* check = std::get_if<CheckMenuItem>(&entry); check && check->id == id) return &entry;
    if (const auto* sub = std::get_if<Submenu>(&entry)) {
      if (const auto* found = find_in(sub->items, id)) return found;
    }
  }
  return nullptr;
}

}  // namespace

const MenuEntry* find_item(const Menu& menu, std::string_view id) { return find_in(menu.items, id); }

std::string entry_text(const MenuEntry& entry) {
  if (const auto* item = std::get_if<MenuItem>(&entry)) return item->handle ? item->handle->text() : item->text;
  if (const auto* check = std::get_if<CheckMenuItem>(&entry)) return check->text;
  if (const auto* sub = std::get_if<Submenu>(&entry)) return sub->text;
  return {};
}

bool entry_enabled(const MenuEntry& entry) {
  if (const auto* item = std::get_if<MenuItem>(&entry)) return item->handle ? item->handle->enabled() : item->enabled;
  if (const auto* check = std::get_if<CheckMenuItem>(&entry)) return check->enabled;
  if (const auto* sub = std::get_if<Submenu>(&entry)) return sub->enabled;
  // Any other kind of entry counts as enabled.
  return true;
}

}  // namespace vellora::platform
