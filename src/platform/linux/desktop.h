// The Linux desktop shell (GTK 3, WebKit2GTK 4.1, Ayatana AppIndicator, Xlib):
// internal to the linux back-end.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/linux/keysyms.h"
#include "platform/runtime.h"

namespace vellora::platform::linux {

class GtkRuntime : public RuntimeBase {
 public:
  GtkRuntime(Builder::Parts parts, Context context);
  ~GtkRuntime() override;

  Result<std::shared_ptr<GlobalShortcuts>> make_global_shortcuts() override;

  // The theme windows show: the override set through a window, else the system's.
  Theme effective_theme() const;
  // Loop thread: the desktop's own preference, whatever the override.
  bool desktop_dark() const { return system_dark_; }
  Status set_theme_override(std::optional<Theme> theme);
  WebKitWebContext* web_context();
  // The windows' icon at the size window managers show, or null without one.
  GdkPixbuf* window_icon() const { return window_icon_; }
  // Private folder for run-time files (tray icon images).
  Result<std::filesystem::path> files_dir();
  void window_destroyed(const std::string& label);

  // Loop thread: a callback of the system's code failed; the process ends.
  void fail_handler(std::exception_ptr error) { handler_failed(error); }

 protected:
  Status open_desktop() override;
  Result<std::shared_ptr<Window>> make_window(const WindowConfig& config) override;
  Result<std::shared_ptr<TrayIcon>> make_tray(TrayIconOptions options) override;
  void loop() override;
  void quit_loop() override;
  void close_desktop() override;
  void wake() override;
  void handler_failed(std::exception_ptr error) override;
  void setup_failed(const Error& error) override;

 private:
  static void on_theme_setting(GObject*, GParamSpec*, gpointer self);
  bool system_is_dark() const;
  void theme_may_have_changed();

  GtkSettings* settings_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  GdkPixbuf* window_icon_ = nullptr;
  std::optional<Theme> theme_override_;
  bool system_dark_ = false;
  Theme last_theme_ = Theme::Light;
  bool quit_requested_ = false;  // loop thread
};

// Implemented next to their classes.
Result<std::shared_ptr<Window>> make_webview_window(GtkRuntime& rt, const WindowConfig& config);
Result<std::shared_ptr<TrayIcon>> make_indicator_tray(GtkRuntime& rt, TrayIconOptions options);
Result<std::shared_ptr<GlobalShortcuts>> make_x11_shortcuts(GtkRuntime& rt);
// The web context of the windows: serves the asset table on the page's scheme.
WebKitWebContext* make_web_context(GtkRuntime& rt);
// Loop thread: tells every window its theme changed.
void notify_theme_changed(GtkRuntime& rt, Theme theme);

// The script that gives the page window.__VELLORA__.
const char* page_bridge_script();

}  // namespace vellora::platform::linux
