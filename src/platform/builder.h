// Assembling and running the desktop application.
//
//   platform::Builder builder;
//   builder.plugin(platform::single_instance::init(on_second_instance))
//       .plugin(platform::global_shortcut::init())
//       .plugin(platform::updater_plugin::init())
//       .manage(std::make_shared<AppState>(…))
//       .setup(setup_app)                 // Status(const AppHandle&), on the event-loop thread once it runs
//       .on_window_event(on_window_event)
//       .invoke_handler(invoke_handler);
//   Result<int> code = std::move(builder).run(std::move(context));   // the event loop, on this thread
//
// `run` creates the context's windows (hidden ones stay hidden), runs the
// plug-ins and then the setup hook on the event-loop thread; a failed setup
// is fatal (reported through the panic hook, then the process ends). It
// returns the exit code once `AppHandle::exit` ended the loop, or an error
// when the desktop cannot be opened. A second launch of an application with
// the single-instance plug-in hands its arguments to the running one and
// `run` returns 0 at once.
//
// The desktop is the one of the back-end in force (platform/backend.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/app.h"
#include "platform/context.h"
#include "platform/ipc.h"
#include "platform/window.h"

namespace vellora::platform {

class RuntimeBase;

// A plug-in: hooks that run at fixed points of the application's life.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Before anything is created. Answering false ends the run at once with 0.
  virtual Result<bool> before_start(RuntimeBase&) { return true; }
  // On the event-loop thread, before the setup hook.
  virtual Status start(RuntimeBase&) { return {}; }
  // After the loop has ended (also before a restart).
  virtual void stop(RuntimeBase&) {}
};

using SetupHook = std::function<Status(const AppHandle& app)>;

class Builder {
 public:
  Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    handle().manage(std::move(value));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(InvokeHandler handler);

  // The application's handle, usable before the run (emits, state).
  AppHandle handle() const;

  Result<int> run(Context context) &&;

  struct Parts;
  Parts& parts() { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
};

struct Builder::Parts {
  std::shared_ptr<AppCore> core;
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  WindowEventHandler on_window_event;
  InvokeHandler invoke_handler;
};

// What a back-end provides for the run (platform/backend.h): the desktop a
// Builder's application runs on.
class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;
  virtual std::shared_ptr<RuntimeBase> make_runtime(Builder::Parts parts, Context context) = 0;
};

using SecondInstanceCallback =
    std::function<void(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

namespace single_instance {
// The callback runs on the event-loop thread of the running instance.
std::unique_ptr<Plugin> init(SecondInstanceCallback on_second_instance);
}  // namespace single_instance

namespace global_shortcut {
// Makes AppHandle::global_shortcut() available; shortcuts bring their own handlers.
std::unique_ptr<Plugin> init();
}  // namespace global_shortcut

namespace updater_plugin {
// Registers the back-end's updater (platform/updater.h), configured from the
// context's updater settings and version; platform::updater(app) finds it.
std::unique_ptr<Plugin> init();
}  // namespace updater_plugin

}  // namespace vellora::platform
