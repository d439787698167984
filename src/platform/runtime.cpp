/*
 * Drives one application run on a single thread. run() lets each plug-in stop the run before
 * anything starts, opens the desktop, binds the loop queue to this thread, queues startup() and
 * runs the back-end's loop, then tears everything down. startup() makes the configured windows,
 * starts the plug-ins and calls the setup hook, reporting the first failure. The window and tray
 * registries, the shortcuts service, the second-instance handler and the exit code share mutex_,
 * so any thread can read them; tray creation and second-launch callbacks are carried onto the loop
 * thread.
 */
#include "platform/runtime.h"

#include "platform/paths.h"
#include "platform/single_instance.h"

namespace vellora::platform {

RuntimeBase::RuntimeBase(Builder::Parts parts, Context context)
    : core_(std::move(parts.core)),
      plugins_(std::move(parts.plugins)),
      setup_(std::move(parts.setup)),
      on_window_event_(std::move(parts.on_window_event)),
      invoke_handler_(std::move(parts.invoke_handler)),
      context_(std::move(context)),
      queue_([this] { wake(); }) {}

RuntimeBase::~RuntimeBase() = default;

Result<int> RuntimeBase::run() {
  // before_start gives an error (the run fails) or a flag: false ends the run with 0 before the
  // desktop opens; each early return stops all plug-ins.
  for (auto& plugin : plugins_) {
    auto go_on = plugin->before_start(*this);
    if (!go_on) {
      stop_plugins();
      return fail(Error("plug-in " + plugin->name() + " failed").caused_by(go_on.error()));
    }
    if (!*go_on) {
      stop_plugins();
      return 0;
    }
  }
  if (auto opened = open_desktop(); !opened) {
    stop_plugins();
    return fail(opened.error());
  }
  // From here on_loop_thread() is true on this thread, before any queued task runs.
  queue_.bind_to_current_thread();
  // The core gets only a weak pointer, so it does not keep the runtime alive.
  core_->attach_runtime(weak_from_this());
  // Queued first, so it runs as soon as the loop does.
  queue_.post([this] { startup(); });
  loop();
  // After the loop: close the queue, stop the plug-ins, release trays, windows and shortcuts under
  // the lock before close_desktop(), and detach the core last.
  queue_.close();
  stop_plugins();
  {
    std::lock_guard lock(mutex_);
    trays_.clear();
    windows_.clear();
    shortcuts_.reset();
  }
  close_desktop();
  queue_.unbind();
  core_->attach_runtime({});
  std::lock_guard lock(mutex_);
  // The code of the first exit() call, or 0 when the loop ended without one.
  return exit_code_.value_or(0);
}

void RuntimeBase::startup() {
  // Each stage stops at the first failure, and started() is reached only when windows, plug-ins
  // and setup all succeed; configs with create unset are skipped.
  for (const auto& config : context_.windows) {
    if (!config.create) continue;
    auto made = make_window(config);
    if (!made) {
      setup_failed(Error("window " + config.label + " cannot be created").caused_by(made.error()));
      return;
    }
    std::lock_guard lock(mutex_);
    // A second config with the same label replaces the earlier window in the registry.
    windows_.insert_or_assign(config.label, *made);
  }
  for (auto& plugin : plugins_) {
    auto ok = plugin->start(*this);
    if (!ok) {
      setup_failed(Error("plug-in " + plugin->name() + " failed").caused_by(ok.error()));
      return;
    }
  }
  if (setup_) {
    Status ok;
    // An exception from the setup hook goes to handler_failed, while a failed Status goes to
    // setup_failed.
    try {
      ok = setup_(app());
    } catch (...) {
      handler_failed(std::current_exception());
      return;
    }
    if (!ok) {
      setup_failed(Error("the application could not be set up").caused_by(ok.error()));
      return;
    }
  }
  started();
}

void RuntimeBase::stop_plugins() {
  {
    std::lock_guard lock(mutex_);
    // The flag makes stopping happen once, though run() and restart() both call it; plug-ins stop
    // in reverse order.
    if (plugins_stopped_) return;
    plugins_stopped_ = true;
  }
  // Every plug-in gets its stop, also one whose start never ran (the
  // single-instance lock is taken before the starts).
  for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) (*it)->stop(*this);
}

std::shared_ptr<Window> RuntimeBase::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> RuntimeBase::windows() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& [label, w] : windows_) out.push_back(w);
  return out;
}

void RuntimeBase::forget_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

Result<std::shared_ptr<TrayIcon>> RuntimeBase::create_tray(TrayIconOptions options) {
  if (options.id.empty()) return fail("a tray icon needs an id");
  // `made` keeps this error unless the task actually runs.
  Result<std::shared_ptr<TrayIcon>> made = fail("the event loop has ended");
  // Checked, made and kept on the loop thread, one tray at a time: a second
  // tray of the same id is refused before anything of it is built.
  auto ran = run_sync([&] {
    {
      std::lock_guard lock(mutex_);
      if (trays_.contains(options.id)) {
        made = fail("tray icon already exists: " + options.id);
        return;
      }
    }
    // The lock is not held while the back-end builds the tray; it is registered under the id the
    // built tray reports.
    made = make_tray(std::move(options));
    if (!made) return;
    std::lock_guard lock(mutex_);
    trays_.emplace((*made)->id(), *made);
  });
  if (!ran) return fail(ran.error());
  return made;
}

std::shared_ptr<TrayIcon> RuntimeBase::tray_by_id(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

void RuntimeBase::set_global_shortcuts(std::shared_ptr<GlobalShortcuts> service) {
  std::lock_guard lock(mutex_);
  shortcuts_ = std::move(service);
}

std::shared_ptr<GlobalShortcuts> RuntimeBase::global_shortcuts() {
  std::lock_guard lock(mutex_);
  return shortcuts_;
}

void RuntimeBase::set_second_instance_handler(std::function<void(const LaunchMessage&)> handler) {
  std::lock_guard lock(mutex_);
  second_instance_ = std::move(handler);
}

void RuntimeBase::second_launch(LaunchMessage message) {
  // The handler is copied under the lock and called without it, so it can replace itself; a launch
  // arriving while no handler is set is dropped.
  post([this, message = std::move(message)] {
    std::function<void(const LaunchMessage&)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = second_instance_;
    }
    if (handler) guarded([&] { handler(message); });
  });
}

void RuntimeBase::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    // Only the first code is kept, but quit_loop() is called on every request.
    if (!exit_code_) exit_code_ = code;
  }
  quit_loop();
}

Status RuntimeBase::restart() {
  // Plug-ins stop first so the single-instance lock is free for the new process image.
  stop_plugins();
  auto launch = current_launch();
  // args is empty when /proc/self/cmdline could not be read; otherwise the same arguments are
  // passed to the new image.
  if (launch.args.empty()) return fail("the program's arguments are unknown");
  return fail(Error("the application cannot be restarted")
                  .caused_by(exec_program("/proc/self/exe", std::move(launch.args))));
}

// By default resources sit in the executable's folder.
Result<std::filesystem::path> RuntimeBase::resource_dir() { return executable_dir(); }

void RuntimeBase::dispatch_window_event(Window& window, const WindowEvent& event) {
  if (!on_window_event_) return;
  guarded([&] { on_window_event_(window, event); });
}

void RuntimeBase::dispatch_invoke(InvokeRequest& request) {
  // The handler returns whether it took the request; a false return, no handler, or an exception
  // each reject the request exactly once.
  bool handled = false;
  if (invoke_handler_) {
    try {
      handled = invoke_handler_(app(), request);
    } catch (...) {
      request.reply.reject("command " + request.command + " failed");
      handler_failed(std::current_exception());
      return;
    }
  }
  if (!handled) request.reply.reject(unknown_command_error(request.command));
}

}  // namespace vellora::platform
