// The back-end side of a running application: what every back-end shares
// (the run's order, the event-loop queue, the window and tray registries,
// plug-in services, dispatching to the builder's hooks), and the hooks each
// back-end implements. The system's code never uses this header;
// it goes through AppHandle.
#pragma once

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/builder.h"
#include "platform/global_shortcut.h"
#include "platform/loop_queue.h"
#include "platform/single_instance.h"
#include "platform/tray.h"

namespace vellora::platform {

class RuntimeBase : public std::enable_shared_from_this<RuntimeBase> {
 public:
  RuntimeBase(Builder::Parts parts, Context context);
  virtual ~RuntimeBase();

  // The whole run on the calling thread, which becomes the event-loop thread.
  Result<int> run();

  AppHandle app() const { return AppHandle(core_); }
  const Context& context() const { return context_; }
  // For a back-end that keeps the window icon in a form of its own: the
  // context's pixels, which then leave the context (4 MiB for the
  // application's icon).
  Image take_window_icon() { return std::exchange(context_.default_window_icon, {}); }

  bool on_loop_thread() const { return queue_.on_loop_thread(); }
  Status run_sync(const std::function<void()>& task) { return queue_.run_sync(task); }
  bool post(std::function<void()> task) { return queue_.post(std::move(task)); }

  std::shared_ptr<Window> window(std::string_view label);
  std::vector<std::shared_ptr<Window>> windows();
  Result<std::shared_ptr<TrayIcon>> create_tray(TrayIconOptions options);
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id);

  void set_global_shortcuts(std::shared_ptr<GlobalShortcuts> service);
  std::shared_ptr<GlobalShortcuts> global_shortcuts();

  // The single-instance plug-in hands later launches here; they reach its
  // callback on the event-loop thread.
  void set_second_instance_handler(std::function<void(const LaunchMessage&)> handler);
  void second_launch(LaunchMessage message);
  // Whether the single-instance plug-in takes the system-wide lock (a
  // back-end for tests does not: tests run side by side).
  virtual bool system_single_instance() const { return true; }

  // Ends the loop; run() then returns `code`. The first request wins.
  void exit(int code);
  // Stops the plug-ins (the single-instance lock is released) and starts the
  // program again in place of this process. Returns only on failure.
  Status restart();
  virtual Result<std::filesystem::path> resource_dir();

  // Called by the back-end on the event-loop thread.
  void dispatch_window_event(Window& window, const WindowEvent& event);
  // Hands the request to the invoke handler; unhandled requests are rejected.
  void dispatch_invoke(InvokeRequest& request);
  // Runs a callback of the system's code from the event loop; a failure
  // escaping it goes to handler_failed.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (...) {
      handler_failed(std::current_exception());
    }
  }

  // Back-end services.
  virtual Result<std::shared_ptr<GlobalShortcuts>> make_global_shortcuts() = 0;

 protected:
  // Opens the desktop (before the loop); an error ends the run.
  virtual Status open_desktop() = 0;
  // On the event-loop thread.
  virtual Result<std::shared_ptr<Window>> make_window(const WindowConfig& config) = 0;
  virtual Result<std::shared_ptr<TrayIcon>> make_tray(TrayIconOptions options) = 0;
  // Runs the loop until quit_loop(); must drain queue() whenever it is woken.
  virtual void loop() = 0;
  // Any thread.
  virtual void quit_loop() = 0;
  // After the loop, on the event-loop thread.
  virtual void close_desktop() {}
  // The queue's wake-up: the loop should drain soon.
  virtual void wake() = 0;
  // A callback of the system's code failed, or setup failed.
  virtual void handler_failed(std::exception_ptr error) = 0;
  virtual void setup_failed(const Error& error) = 0;
  // The start-up work (windows, plug-ins, setup) is done.
  virtual void started() {}

  LoopQueue& queue() { return queue_; }
  void forget_window(const std::string& label);

 private:
  void startup();
  void stop_plugins();

  std::shared_ptr<AppCore> core_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  WindowEventHandler on_window_event_;
  InvokeHandler invoke_handler_;
  Context context_;
  LoopQueue queue_;

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> trays_;
  std::shared_ptr<GlobalShortcuts> shortcuts_;
  std::function<void(const LaunchMessage&)> second_instance_;
  std::optional<int> exit_code_;
  bool plugins_stopped_ = false;
};

}  // namespace vellora::platform
