// Tray icons as Ayatana AppIndicators: a StatusNotifierItem whose menu is
// exported over D-Bus (com.canonical.dbusmenu) at
// /org/ayatana/NotificationItem/<indicator id>/Menu. The indicator id is the
// product name in lower case ("vellora") for the tray "main", followed by
// "_" and the tray id for any other.
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "platform/linux/desktop.h"

namespace vellora::platform::linux {
namespace {

std::string indicator_id(const std::string& product, const std::string& tray_id) {
  std::string base;
  for (char c : product) {
    unsigned char u = static_cast<unsigned char>(c);
    base += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '_';
  }
  if (base.empty()) base = "app";
  if (tray_id == "main") return base;
  std::string suffix;
  for (char c : tray_id) suffix += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return base + "_" + suffix;
}

GdkPixbuf* pixbuf_of(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return nullptr;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                     static_cast<int>(image.height));
  if (pixbuf == nullptr) return nullptr;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(pixels + static_cast<std::size_t>(y) * stride, image.rgba.data() + std::size_t{y} * image.width * 4,
                std::size_t{image.width} * 4);
  }
  return pixbuf;
}

struct ItemData {
  class IndicatorTray* tray;
  std::string id;
};

class IndicatorTray : public TrayIcon {
 public:
  IndicatorTray(GtkRuntime& rt, TrayIconOptions options)
      : rt_(std::static_pointer_cast<GtkRuntime>(rt.shared_from_this())),
        id_(options.id),
        on_menu_event_(std::move(options.on_menu_event)),
        tooltip_(std::move(options.tooltip)) {}

  ~IndicatorTray() override {
    unbind_all();
    if (indicator_ != nullptr) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      // Answers still queued (the host's click on "quit" among them) go out
      // before the process ends.
      if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
      }
    }
    for (const auto& f : icon_files_) {
      std::error_code ec;
      std::filesystem::remove(f, ec);
    }
  }

  // Loop thread.
  Status build(const Image& icon, const std::optional<Menu>& menu) {
    auto dir = rt_->files_dir();
    if (!dir) return fail(dir.error());
    dir_ = *dir;
    auto path = write_icon(icon);
    if (!path) return fail(path.error());
    indicator_ = app_indicator_new(indicator_id(rt_->context().identity.product_name, id_).c_str(), path->c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return fail("the tray icon cannot be created");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    apply_tooltip();
    // An indicator shows nothing without a menu.
    show_menu(menu.value_or(Menu{}));
    return {};
  }

  const std::string& id() const override { return id_; }

  Status set_icon(const Image& icon) override {
    Status result;
    auto ran = rt_->run_sync([&] {
      auto path = write_icon(icon);
      if (!path) {
        result = fail(path.error());
        return;
      }
      app_indicator_set_icon_full(indicator_, path->c_str(), tooltip_.value_or("").c_str());
      // Hosts read the file when told of the new name; the one before it is no longer shown.
      while (icon_files_.size() > 2) {
        std::error_code ec;
        std::filesystem::remove(icon_files_.front(), ec);
        icon_files_.erase(icon_files_.begin());
      }
    });
    if (!ran) return ran;
    return result;
  }

  Status set_icon_as_template(bool) override {
    // No template rendering on Linux: the icon's own pixels are shown.
    return {};
  }

  Status set_tooltip(std::optional<std::string> tooltip) override {
    return rt_->run_sync([&] {
      tooltip_ = std::move(tooltip);
      apply_tooltip();
    });
  }

  Status set_menu(const Menu& menu) override {
    return rt_->run_sync([&] { show_menu(menu); });
  }

  // Loop thread: a menu item was chosen.
  void activated(const std::string& item_id) {
    if (!on_menu_event_) return;
    auto app = rt_->app();
    rt_->guarded([&] { on_menu_event_(app, item_id); });
  }

 private:
  Result<std::filesystem::path> write_icon(const Image& icon) {
    GdkPixbuf* pixbuf = pixbuf_of(icon);
    if (pixbuf == nullptr) return fail("the tray icon image is empty or malformed");
    auto path = dir_ / fmt::format("tray-{}-{}-{}.png", ::getpid(), id_, ++icon_serial_);
    GError* error = nullptr;
    gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      Error e = Error("the tray icon image cannot be written: " + path.string()).caused_by(error ? error->message : "");
      if (error) g_error_free(error);
      return fail(e);
    }
    icon_files_.push_back(path);
    return path;
  }

  void apply_tooltip() {
    // StatusNotifierItem hosts show the title as the tooltip.
    app_indicator_set_title(indicator_, tooltip_.value_or("").c_str());
  }

  void unbind_all() {
    for (auto& h : bound_) h->unbind(this);
    bound_.clear();
  }

  void show_menu(const Menu& menu) {
    unbind_all();
    GtkWidget* gtk_menu = gtk_menu_new();
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_menu_set_accel_group(GTK_MENU(gtk_menu), accel);
    g_object_unref(accel);
    fill(gtk_menu, accel, menu.items);
    gtk_widget_show_all(gtk_menu);
    app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu));
  }

  void fill(GtkWidget* gtk_menu, GtkAccelGroup* accel, const std::vector<MenuEntry>& items) {
    for (const auto& entry : items) {
      GtkWidget* widget = nullptr;
      if (const auto* item = std::get_if<MenuItem>(&entry)) {
        widget = plain_item(*item);
        add_accelerator(widget, accel, item->accelerator);
        connect(widget, item->id);
        gtk_widget_set_sensitive(widget, entry_enabled(entry));
        if (item->handle) bind(widget, item->handle);
      } else if (const auto* check = std::get_if<CheckMenuItem>(&entry)) {
        widget = gtk_check_menu_item_new_with_label(check->text.c_str());
        // Before the signal is connected: setting the state activates the item.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), check->checked);
        add_accelerator(widget, accel, check->accelerator);
        connect(widget, check->id);
        gtk_widget_set_sensitive(widget, check->enabled);
      } else if (std::holds_alternative<Separator>(entry)) {
        widget = gtk_separator_menu_item_new();
      } else if (const auto* sub = std::get_if<Submenu>(&entry)) {
        widget = gtk_menu_item_new_with_label(sub->text.c_str());
        GtkWidget* inner = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(inner), accel);
        fill(inner, accel, sub->items);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), inner);
        gtk_widget_set_sensitive(widget, sub->enabled);
      }
      if (widget != nullptr) gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), widget);
    }
  }

  static GtkWidget* plain_item(const MenuItem& item) {
    const std::string text = item.handle ? item.handle->text() : item.text;
    GdkPixbuf* pixbuf = item.icon ? pixbuf_of(*item.icon) : nullptr;
    if (pixbuf == nullptr) return gtk_menu_item_new_with_label(text.c_str());
    // Deprecated, but it is what dbusmenu exports as the item's icon.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* widget = gtk_image_menu_item_new_with_label(text.c_str());
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget), gtk_image_new_from_pixbuf(pixbuf));
    gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(pixbuf);
    return widget;
  }

  static void add_accelerator(GtkWidget* widget, GtkAccelGroup* accel, const std::optional<std::string>& text) {
    if (!text) return;
    auto shortcut = parse_accelerator(*text);
    if (!shortcut) return;  // shown without a shortcut
    auto sym = keysym_for(shortcut->key);
    if (!sym) return;
    unsigned mods = 0;
    if (shortcut->modifiers & kAlt) mods |= GDK_MOD1_MASK;
    if (shortcut->modifiers & kSuper) mods |= GDK_SUPER_MASK;
    if (shortcut->modifiers & kControl) mods |= GDK_CONTROL_MASK;
    if (shortcut->modifiers & kShift) mods |= GDK_SHIFT_MASK;
    gtk_widget_add_accelerator(widget, "activate", accel, *sym, static_cast<GdkModifierType>(mods), GTK_ACCEL_VISIBLE);
  }

  void connect(GtkWidget* widget, const std::string& id) {
    auto* data = new ItemData{this, id};
    g_signal_connect_data(
        widget, "activate",
        G_CALLBACK(+[](GtkMenuItem* item, gpointer p) {
          // dbusmenu activates an item a client clicks even when it is shown
          // disabled: such a click changes nothing.
          if (!gtk_widget_is_sensitive(GTK_WIDGET(item))) {
            undo_toggle(item, p);
            return;
          }
          auto* d = static_cast<ItemData*>(p);
          d->tray->activated(d->id);
        }),
        data, [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags{});
  }

  // A check item flips its mark before any handler runs; flipping it back
  // activates it once more, which this handler (`data`) must not see.
  static void undo_toggle(GtkMenuItem* item, gpointer data) {
    if (!GTK_IS_CHECK_MENU_ITEM(item)) return;
    auto* check = GTK_CHECK_MENU_ITEM(item);
    g_signal_handlers_block_matched(item, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
    gtk_check_menu_item_set_active(check, !gtk_check_menu_item_get_active(check));
    g_signal_handlers_unblock_matched(item, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
  }

  void bind(GtkWidget* widget, const std::shared_ptr<MenuItemHandle>& handle) {
    // The widget goes with its menu; a weak reference tells when.
    struct WeakWidget {
      GWeakRef ref;
      explicit WeakWidget(GtkWidget* w) { g_weak_ref_init(&ref, w); }
      ~WeakWidget() { g_weak_ref_clear(&ref); }
    };
    auto holder = std::make_shared<WeakWidget>(widget);
    std::weak_ptr<MenuItemHandle> weak_handle = handle;
    std::weak_ptr<RuntimeBase> weak_rt = rt_->weak_from_this();
    handle->bind(this, [holder, weak_handle, weak_rt](const std::string&) -> Status {
      auto rt = weak_rt.lock();
      if (!rt) return fail("the desktop shell is not running");
      return rt->run_sync([&] {
        auto h = weak_handle.lock();
        auto* w = static_cast<GtkWidget*>(g_weak_ref_get(&holder->ref));
        if (w == nullptr) return;
        // Read on the loop: the latest text wins when two changes cross.
        if (h) gtk_menu_item_set_label(GTK_MENU_ITEM(w), h->text().c_str());
        g_object_unref(w);
      });
    });
    bound_.push_back(handle);
  }

  // Shared: a worker may still hold the tray after the loop ended and the
  // runtime's owner let go; its calls then fail instead of reaching freed
  // memory. The runtime drops its trays when its loop ends.
  std::shared_ptr<GtkRuntime> rt_;
  std::string id_;
  MenuEventHandler on_menu_event_;
  std::optional<std::string> tooltip_;
  AppIndicator* indicator_ = nullptr;
  std::filesystem::path dir_;
  std::vector<std::filesystem::path> icon_files_;
  unsigned icon_serial_ = 0;
  std::vector<std::shared_ptr<MenuItemHandle>> bound_;
};

}  // namespace

Result<std::shared_ptr<TrayIcon>> make_indicator_tray(GtkRuntime& rt, TrayIconOptions options) {
  Image icon = std::move(options.icon);
  std::optional<Menu> menu = std::move(options.menu);
  auto tray = std::make_shared<IndicatorTray>(rt, std::move(options));
  if (auto built = tray->build(icon, menu); !built) return fail(built.error());
  return std::shared_ptr<TrayIcon>(tray);
}

}  // namespace vellora::platform::linux
