// The running application as the system's code sees it: events, listeners
// and the managed-state store, and (while the desktop shell runs, see
// platform/builder.h) its windows, tray icons, global shortcuts and event
// loop.
//
//   platform::AppHandle app = ...;            // cheap to copy, any thread
//   app.emit("dictation://status", "idle");   // to every listener, the page's too
//   app.listen("dictation://status", [](const platform::Event& e) { ... });
//   app.state<AppState>().service ...          // the managed state
//   if (auto w = app.get_window("main")) w->show();
//   if (auto tray = app.tray_by_id("main")) tray->set_tooltip("…");
//   app.run_on_main_thread([&] { … });         // on the event-loop thread, waits
//   app.exit(0);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/panic.h"
#include "platform/context.h"
#include "platform/global_shortcut.h"
#include "platform/tray.h"
#include "platform/window.h"

namespace vellora::platform {

class RuntimeBase;

struct Event {
  std::string name;
  std::string payload;  // the payload's JSON text: "\"idle\"" for the string idle
};

using EventHandler = std::function<void(const Event&)>;
using ListenerId = std::uint64_t;

// Receives every emitted event after the program's own listeners (the page
// of the window, a test's recorder).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void deliver(const Event& event) = 0;
};

// State shared by all handles of one application.
class AppCore {
 public:
  virtual ~AppCore() = default;

  Status emit(std::string_view event, const nlohmann::json& payload);
  ListenerId listen(std::string event, EventHandler handler);
  void unlisten(ListenerId id);
  void add_sink(std::shared_ptr<EventSink> sink);
  void remove_sink(const std::shared_ptr<EventSink>& sink);

  void manage(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find_state(std::type_index type) const;

  // The desktop shell this application runs in, if any (set by the back-end
  // for the length of the run).
  void attach_runtime(std::weak_ptr<RuntimeBase> runtime);
  std::shared_ptr<RuntimeBase> runtime() const;

 private:
  struct Listener {
    ListenerId id;
    std::string event;
    std::shared_ptr<EventHandler> handler;
  };
  mutable std::mutex mutex_;
  ListenerId next_id_ = 1;
  std::vector<Listener> listeners_;
  std::vector<std::shared_ptr<EventSink>> sinks_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::weak_ptr<RuntimeBase> runtime_;
};

// How the application shows in the system's dock; Linux has no such notion,
// so setting it does nothing.
enum class ActivationPolicy { Regular, Accessory, Prohibited };

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // Emits to every listener of the event, on this thread, in the order they
  // were registered, then to the sinks. A listener may emit or listen itself.
  Status emit(std::string_view event, const nlohmann::json& payload) const { return core_->emit(event, payload); }
  ListenerId listen(std::string event, EventHandler handler) const {
    return core_->listen(std::move(event), std::move(handler));
  }
  void unlisten(ListenerId id) const { core_->unlisten(id); }

  // The managed-state store: one value per type, registered before the event
  // loop runs. Looking a type up before it was registered is a programming
  // error (a panic).
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    core_->manage(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  T& state() const {
    auto found = core_->find_state(std::type_index(typeid(T)));
    if (!found) panic(std::string("state not managed: ") + typeid(T).name());
    return *static_cast<T*>(found.get());
  }

  // --- The desktop shell. Without a running shell (a handle on a bare AppCore)
  // there are no windows, trays or services, and run_on_main_thread runs the
  // task on the calling thread.

  // The window with this label, null when there is none.
  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  // Registers a tray icon under options.id (an id may be used once).
  Result<std::shared_ptr<TrayIcon>> create_tray(TrayIconOptions options) const;
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) const;
  // Null without the global-shortcut plug-in. (The updater that the
  // updater plug-in registers: platform::updater(app), platform/updater.h.)
  std::shared_ptr<GlobalShortcuts> global_shortcut() const;

  // Runs `task` on the event-loop thread and waits for it; inline when called
  // there. Errors when the loop has ended.
  Status run_on_main_thread(const std::function<void()>& task) const;
  bool is_main_thread() const;

  // Ends the event loop; the run returns `code`.
  void exit(int code) const;
  // Starts the program again in place of this process; returns only on failure.
  Status restart() const;
  Status set_activation_policy(ActivationPolicy policy) const;

  // The context the shell runs with; errors without a running shell.
  Result<Identity> identity() const;
  // $HOME/Library/Application Support/<identifier>.
  Result<std::filesystem::path> app_data_dir() const;
  // Where bundled helper programs live (the executable's folder on Linux).
  Result<std::filesystem::path> resource_dir() const;

  AppCore& core() const { return *core_; }
  const std::shared_ptr<AppCore>& shared_core() const { return core_; }

 private:
  std::shared_ptr<AppCore> core_;
};

}  // namespace vellora::platform
