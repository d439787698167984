#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/env.h"
#include "core/panic.h"
#include "platform/linux/backend.h"
#include "platform/linux/desktop.h"
#include "platform/linux/desktop_theme.h"
#include "platform/paths.h"

namespace vellora::platform::linux {

namespace {
// The shell running in this process, for the system tools' dark-mode answer.
std::mutex g_live_mutex;
std::weak_ptr<RuntimeBase> g_live;
}  // namespace

bool gtk_theme_env_is_dark() {
  auto theme = env::get("GTK_THEME");
  return theme && theme->ends_with(":dark");
}

std::optional<bool> desktop_prefers_dark() {
  std::shared_ptr<RuntimeBase> rt;
  {
    std::lock_guard lock(g_live_mutex);
    rt = g_live.lock();
  }
  if (!rt) return std::nullopt;
  auto* gtk = static_cast<GtkRuntime*>(rt.get());
  bool dark = false;
  if (!gtk->run_sync([&] { dark = gtk->desktop_dark(); })) return std::nullopt;
  return dark;
}

namespace {
class GtkDesktop final : public DesktopBackend {
 public:
  std::shared_ptr<RuntimeBase> make_runtime(Builder::Parts parts, Context context) override {
    return std::make_shared<GtkRuntime>(std::move(parts), std::move(context));
  }
};
}  // namespace

DesktopBackend& desktop_backend() {
  static GtkDesktop desktop;
  return desktop;
}

GtkRuntime::GtkRuntime(Builder::Parts parts, Context context) : RuntimeBase(std::move(parts), std::move(context)) {}

GtkRuntime::~GtkRuntime() {
  if (window_icon_ != nullptr) g_object_unref(window_icon_);
}

namespace {
// Window managers show an application's window icon at 256 pixels at most;
// the X property of the 1024-pixel original alone would hold 4 MiB.
constexpr int kWindowIconSize = 256;

GdkPixbuf* scaled_window_icon(const Image& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return nullptr;
  }
  GdkPixbuf* original = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                 static_cast<int>(icon.width * 4), nullptr, nullptr);
  const int width = std::min(static_cast<int>(icon.width), kWindowIconSize);
  const int height = std::min(static_cast<int>(icon.height), kWindowIconSize);
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(original, width, height, GDK_INTERP_HYPER);  // a copy
  g_object_unref(original);
  return scaled;
}
}  // namespace

Status GtkRuntime::open_desktop() {
  // The hot-key and the typing are X11 services; on a Wayland session GTK
  // goes through XWayland too.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("the X display cannot be opened (DISPLAY is " +
                env::get("DISPLAY").value_or("not set") + ")");
  }
  g_set_application_name(context().identity.product_name.c_str());
  settings_ = gtk_settings_get_default();
  system_dark_ = system_is_dark();
  last_theme_ = effective_theme();
  g_signal_connect(settings_, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme_setting), this);
  g_signal_connect(settings_, "notify::gtk-theme-name", G_CALLBACK(on_theme_setting), this);
  web_context_ = make_web_context(*this);
  window_icon_ = scaled_window_icon(take_window_icon());
  std::lock_guard lock(g_live_mutex);
  g_live = weak_from_this();
  return {};
}

bool GtkRuntime::system_is_dark() const {
  if (gtk_theme_env_is_dark()) return true;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings_, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string theme_name = name ? name : "";
  g_free(name);
  for (auto& c : theme_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return prefer_dark || theme_name.ends_with("-dark") || theme_name.ends_with(":dark");
}

Theme GtkRuntime::effective_theme() const {
  if (theme_override_) return *theme_override_;
  return system_dark_ ? Theme::Dark : Theme::Light;
}

Status GtkRuntime::set_theme_override(std::optional<Theme> theme) {
  return run_sync([&] {
    theme_override_ = theme;
    if (theme) {
      g_object_set(settings_, "gtk-application-prefer-dark-theme", *theme == Theme::Dark, nullptr);
    } else {
      // Back to whatever the desktop's settings say.
      gtk_settings_reset_property(settings_, "gtk-application-prefer-dark-theme");
    }
    // A property that did not change sends no notification.
    theme_may_have_changed();
  });
}

void GtkRuntime::on_theme_setting(GObject*, GParamSpec*, gpointer self) {
  static_cast<GtkRuntime*>(self)->theme_may_have_changed();
}

void GtkRuntime::theme_may_have_changed() {
  // While an override is in force the property holds our value, not the
  // desktop's; the desktop's is read again once the override is lifted.
  if (!theme_override_) system_dark_ = system_is_dark();
  Theme now = effective_theme();
  if (now == last_theme_) return;
  last_theme_ = now;
  notify_theme_changed(*this, now);
}

WebKitWebContext* GtkRuntime::web_context() { return web_context_; }

Result<std::filesystem::path> GtkRuntime::files_dir() {
  return runtime_dir(instance_name(context().identity));
}

Result<std::shared_ptr<Window>> GtkRuntime::make_window(const WindowConfig& config) {
  return make_webview_window(*this, config);
}

Result<std::shared_ptr<TrayIcon>> GtkRuntime::make_tray(TrayIconOptions options) {
  return make_indicator_tray(*this, std::move(options));
}

Result<std::shared_ptr<GlobalShortcuts>> GtkRuntime::make_global_shortcuts() { return make_x11_shortcuts(*this); }

void GtkRuntime::window_destroyed(const std::string& label) { forget_window(label); }

void GtkRuntime::wake() {
  // g_idle_add is safe from any thread; the callback runs on the loop.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* rt = static_cast<GtkRuntime*>(data);
        try {
          rt->queue().drain();
        } catch (...) {
          rt->fail_handler(std::current_exception());
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkRuntime::loop() {
  while (!quit_requested_) gtk_main();
}

void GtkRuntime::quit_loop() {
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* rt = static_cast<GtkRuntime*>(data);
        rt->quit_requested_ = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkRuntime::close_desktop() {
  {
    std::lock_guard lock(g_live_mutex);
    g_live.reset();
  }
  // Let the windows and the tray go before GTK's last events are handled.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  if (settings_ != nullptr) g_signal_handlers_disconnect_by_data(settings_, this);
}

void GtkRuntime::handler_failed(std::exception_ptr error) {
  // A failure escaping into GTK cannot unwind through C code: like a panic
  // on the main thread, it ends the program after the panic hook has run.
  report_panic(panic_info_from(error));
  std::fflush(nullptr);
  std::_Exit(101);
}

void GtkRuntime::setup_failed(const Error& error) {
  try {
    panic(fmt::format("{:#}", error));
  } catch (...) {
    handler_failed(std::current_exception());
  }
}

}  // namespace vellora::platform::linux
