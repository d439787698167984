// The desktop shell in memory, for tests of the system's own logic: a real
// event loop (on a thread of its own), windows, tray icons, global shortcuts
// and the page bridge, with everything recorded and the user's actions
// injectable.
//
//   platform::Builder builder;
//   builder.plugin(platform::global_shortcut::init()).setup(setup_app).invoke_handler(invoke_handler);
//   auto app = platform::headless::App::start(std::move(builder), generated_context(assets)).value();
//   app->click_menu("main", "start");                        // handler runs on the loop thread
//   auto answer = app->invoke("get_hotkey", nlohmann::json::object());
//   EXPECT_EQ(app->tray("main")->tooltip, "Vellora AI — Ready");
//
// Every injection is carried out on the event-loop thread and waits for it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/builder.h"
#include "platform/headless/recording_app.h"

namespace vellora::platform::headless {

struct WindowState {
  std::string label;
  std::string title;
  bool visible = false;
  bool focused = false;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalSize min_size;
  std::optional<Theme> theme_override;  // set_theme's value; none follows the system
  Theme theme = Theme::Light;           // what it shows
  std::string url;
};

struct TrayState {
  std::string id;
  Image icon;
  bool icon_is_template = false;
  std::optional<std::string> tooltip;
  std::optional<Menu> menu;
  bool menu_on_left_click = false;
  int icon_sets = 0;  // set_icon calls after creation
  int menu_sets = 0;  // set_menu calls after creation
  // Every in-place text change of a live item, as "id=text", in order.
  std::vector<std::string> item_text_changes;
};

struct InvokeAnswer {
  bool ok = false;
  nlohmann::json value;  // the result, or the error text as a string
};

class App {
 public:
  // Runs the builder on the headless back-end and returns once setup has
  // finished. Errors: setup or a plug-in failed (the loop has then ended),
  // or the run ended before setup.
  static Result<std::unique_ptr<App>> start(Builder builder, Context context);
  // Ends the loop (exit 0 unless the application exited already) and waits.
  ~App();

  AppHandle handle() const { return handle_; }

  // --- recorded
  std::vector<Event> events() const;
  std::vector<std::string> payloads(std::string_view event) const;
  void clear_events();
  // Once the run has ended: the window as it was when the loop stopped (a
  // window closed before then is gone).
  std::optional<WindowState> window(std::string_view label) const;
  std::optional<TrayState> tray(std::string_view id) const;
  std::vector<Shortcut> shortcuts() const;
  // Failures escaping the system's callbacks on the loop thread (reported
  // through the panic hook too), as their messages.
  std::vector<std::string> failures() const;
  std::optional<int> exit_code() const;
  bool wait_for_exit(std::chrono::milliseconds limit);

  // --- what the user or the system does
  // Chooses a menu item (the tray's menu-event handler runs); false when the
  // tray has no enabled item with that id.
  bool click_menu(std::string_view tray_id, std::string_view item_id);
  // The close button: answers whether the close was prevented (otherwise the
  // window is gone).
  bool request_close(std::string_view label);
  void move_window(std::string_view label, PhysicalPosition position);
  void resize_window(std::string_view label, PhysicalSize size);
  // Windows that follow the system get ThemeChanged when their theme changes.
  void set_system_theme(Theme theme);
  void set_monitors(std::optional<std::vector<Monitor>> monitors);  // none: cannot be read
  void press_shortcut(const Shortcut& shortcut);
  void release_shortcut(const Shortcut& shortcut);
  // As if another program held the combination: registering it fails.
  void refuse_shortcut(const Shortcut& shortcut);
  // A command from the page of `window`; waits for the answer.
  InvokeAnswer invoke(const std::string& command, nlohmann::json args, const std::string& window = "main",
                      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // A second launch of the application (the single-instance callback runs).
  void second_launch(std::vector<std::string> args, std::string cwd);
  void set_resource_dir(std::optional<std::filesystem::path> dir);

  class Runtime;

 private:
  App() = default;
  std::shared_ptr<class HeadlessShortcuts> shortcut_service() const;
  std::shared_ptr<EventRecorder> recorder_;
  std::shared_ptr<Runtime> runtime_;
  AppHandle handle_{nullptr};
  std::thread loop_thread_;
};

}  // namespace vellora::platform::headless
