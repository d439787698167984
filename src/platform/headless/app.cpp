/*
 * Provides an in-process desktop back-end with no real windows, plus an App that runs a Builder on
 * a background event-loop thread and lets a test drive and inspect it. HeadlessWindow,
 * HeadlessTray and HeadlessShortcuts keep their state in plain structs under their own mutexes.
 * Their changes go through the runtime's run_sync, so they happen on the loop thread while the
 * caller waits. The loop in App::Runtime waits on a condition variable for a wake or a quit and
 * drains the task queue. Its state_mutex_ guards everything the App reads or injects. App::start
 * blocks until setup has succeeded or failed, and the App's destructor asks the loop to exit and
 * joins its thread.
 */
#include "platform/headless/app.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/panic.h"
#include "platform/headless/backend.h"
#include "platform/runtime.h"

namespace vellora::platform::headless {

namespace {

// Negative sizes clamp to zero before the cast, and fractions are truncated: 800.7 by -5 gives 800
// by 0. Logical points become physical pixels one to one, matching the scale factor of 1.0.
PhysicalSize logical_to_physical(double w, double h) {
  return {static_cast<std::uint32_t>(std::max(0.0, w)), static_cast<std::uint32_t>(std::max(0.0, h))};
}

}  // namespace

// ---------------------------------------------------------------- window

class HeadlessWindow : public Window {
 public:
  // Only the label, title, visibility, size, minimum size, theme override and url are read from
  // the config. A missing minimum becomes 0, so set_size never enlarges that dimension.
  HeadlessWindow(RuntimeBase& rt, const WindowConfig& config) : rt_(rt) {
    state_.label = config.label;
    state_.title = config.title;
    state_.visible = config.visible;
    state_.size = logical_to_physical(config.width, config.height);
    state_.min_size = logical_to_physical(config.min_width.value_or(0), config.min_height.value_or(0));
    state_.theme_override = config.theme;
    state_.url = config.url;
  }

  const std::string& label() const override { return state_.label; }
  AppHandle app() const override { return rt_.app(); }

  Status show() override {
    return on_loop([&] {
      state_.visible = true;
    });
  }
  // Hiding also drops focus, and set_focus also shows the window, while show leaves focus as it
  // was.
  Status hide() override {
    return on_loop([&] {
      state_.visible = false;
      state_.focused = false;
    });
  }
  Status set_focus() override {
    return on_loop([&] {
      state_.visible = true;
      state_.focused = true;
    });
  }
  Result<bool> is_visible() override { return read([&] { return state_.visible; }); }
  Result<PhysicalPosition> outer_position() override { return read([&] { return state_.position; }); }
  Result<PhysicalSize> outer_size() override { return read([&] { return state_.size; }); }
  Status set_position(PhysicalPosition p) override {
    return on_loop([&] { state_.position = p; });
  }
  Status set_size(PhysicalSize s) override {
    return on_loop([&] {
      // A size below the minimum is raised to it in each dimension: with a minimum of 400 by 300,
      // a request for 200 by 500 becomes 400 by 500. There is no upper limit.
      state_.size = {std::max(s.width, state_.min_size.width), std::max(s.height, state_.min_size.height)};
    });
  }
  // Answered directly, without going through the loop or the closed check.
  Result<double> scale_factor() override { return 1.0; }
  Result<std::vector<Monitor>> available_monitors() override;
  Result<Theme> theme() override { return read([&] { return state_.theme; }); }
  Status set_theme(std::optional<Theme> theme) override;

  // Copies the state under the window's mutex, so a test thread can read it while the loop thread
  // changes it.
  WindowState snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  // Loop thread.
  void apply_system_theme(Theme system, bool notify);
  // An override wins over the system theme; without one the window follows the system.
  Theme effective(Theme system) const { return state_.theme_override.value_or(system); }

  mutable std::mutex mutex_;
  WindowState state_;
  // Set once a close goes through; from then on on_loop runs nothing and reports the window
  // closed.
  bool closed_ = false;

 private:
  // Like the desktop's windows: a closed window refuses every request.
  template <class F>
  Status on_loop(F&& f) {
    // The closure runs on the loop thread under the window mutex. gone is read only after run_sync
    // has waited for it.
    bool gone = false;
    auto ran = rt_.run_sync([&] {
      std::lock_guard lock(mutex_);
      if (closed_) {
        gone = true;
        return;
      }
      f();
    });
    // A failure of run_sync itself is passed on before the closed check.
    if (!ran) return ran;
    if (gone) return fail("window " + state_.label + " is closed");
    return {};
  }
  template <class F>
  auto read(F&& f) -> Result<decltype(f())> {
    // The value starts default-constructed and is returned only when the read ran, so the read
    // type must be default-constructible.
    decltype(f()) value{};
    auto done = on_loop([&] { value = f(); });
    if (!done) return fail(done.error());
    return value;
  }

  RuntimeBase& rt_;
};

// ---------------------------------------------------------------- tray

class HeadlessTray : public TrayIcon {
 public:
  // shared_from_this requires the runtime to be owned by a shared_ptr already, as make_runtime and
  // App::start create it.
  HeadlessTray(RuntimeBase& rt, TrayIconOptions options)
      : rt_(rt.shared_from_this()), on_menu_event_(std::move(options.on_menu_event)) {
    state_.id = options.id;
    state_.icon = std::move(options.icon);
    state_.icon_is_template = options.icon_is_template;
    state_.tooltip = std::move(options.tooltip);
    state_.menu_on_left_click = options.menu_on_left_click;
    // An initial menu is bound right away, so its item handles report text changes from the start.
    if (options.menu) show_menu(*options.menu);
  }
  // Unbinding on destruction keeps the item handles from calling back into a destroyed tray.
  ~HeadlessTray() override { unbind_all(); }

  const std::string& id() const override { return state_.id; }
  Status set_icon(const Image& icon) override {
    return on_loop([&] {
      state_.icon = icon;
      // icon_sets counts every call, even one with the same image, so a test can tell how often
      // the icon was replaced.
      ++state_.icon_sets;
    });
  }
  Status set_icon_as_template(bool t) override {
    return on_loop([&] { state_.icon_is_template = t; });
  }
  Status set_tooltip(std::optional<std::string> tooltip) override {
    return on_loop([&] { state_.tooltip = std::move(tooltip); });
  }
  Status set_menu(const Menu& menu) override {
    // Calls run_sync directly because show_menu takes the tray mutex itself; going through on_loop
    // would lock the same non-recursive mutex twice.
    return rt_->run_sync([&] {
      show_menu(menu);
      std::lock_guard lock(mutex_);
      ++state_.menu_sets;
    });
  }

  TrayState snapshot() const {
    std::lock_guard lock(mutex_);
    TrayState copy = state_;
    return copy;
  }

  // Loop thread.
  bool click(std::string_view item_id) {
    // The menu is copied out under the lock, so the handler below runs without holding it.
    std::optional<Menu> menu;
    {
      std::lock_guard lock(mutex_);
      menu = state_.menu;
    }
    if (!menu) return false;
    const MenuEntry* entry = find_item(*menu, item_id);
    // Unknown ids and disabled items report false; with no handler set, an enabled item still
    // counts as clicked.
    if (entry == nullptr || !entry_enabled(*entry)) return false;
    if (on_menu_event_) {
      auto app = rt_->app();
      std::string id(item_id);
      // The handler gets its own copy of the id and runs through the runtime's guarded wrapper.
      rt_->guarded([&] { on_menu_event_(app, id); });
    }
    return true;
  }

 private:
  template <class F>
  Status on_loop(F&& f) {
    return rt_->run_sync([&] {
      std::lock_guard lock(mutex_);
      f();
    });
  }

  // Walks submenus recursively and keeps only menu items that carry a handle.
  static void collect(const std::vector<MenuEntry>& items, std::vector<std::shared_ptr<MenuItemHandle>>& out) {
    for (const auto& e : items) {
      if (const auto* item = std::get_if<MenuItem>(&e); item && item->handle) out.push_back(item->handle);
      if (const auto* sub = std::get_if<Submenu>(&e)) collect(sub->items, out);
    }
  }

  void unbind_all() {
    for (auto& h : bound_) h->unbind(this);
    bound_.clear();
  }

  // Loop thread.
  void show_menu(const Menu& menu) {
    // Handles of the previous menu are unbound first, so they stop reporting to this tray.
    unbind_all();
    collect(menu.items, bound_);
    for (auto& h : bound_) {
      std::weak_ptr<MenuItemHandle> weak = h;
      // The callback holds its handle weakly and skips a handle that is gone; each text change is
      // recorded on the loop thread as "id=text".
      h->bind(this, [this, weak](const std::string&) {
        return rt_->run_sync([&] {
          auto handle = weak.lock();
          if (!handle) return;
          std::lock_guard lock(mutex_);
          state_.item_text_changes.push_back(handle->id() + "=" + handle->text());
        });
      });
    }
    std::lock_guard lock(mutex_);
    state_.menu = menu;
  }

  // Shared: a worker may still hold the tray after the loop ended and the
  // runtime's owner let go; its calls then fail instead of reaching freed
  // memory. The runtime drops its trays when its loop ends.
  std::shared_ptr<RuntimeBase> rt_;
  MenuEventHandler on_menu_event_;
  mutable std::mutex mutex_;
  TrayState state_;
  // The handles this tray is bound to; both bind and unbind key them by this tray.
  std::vector<std::shared_ptr<MenuItemHandle>> bound_;
};

// ---------------------------------------------------------------- shortcuts

class HeadlessShortcuts : public GlobalShortcuts {
 public:
  explicit HeadlessShortcuts(RuntimeBase& rt) : rt_(rt) {}

  std::expected<void, ServiceError> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override {
    std::expected<void, ServiceError> result;
    auto ran = rt_.run_sync([&] {
      std::lock_guard lock(mutex_);
      // Refusals are checked first, so a refused combination that is also registered reports
      // FailedToRegister rather than AlreadyRegistered.
      if (std::find(refused_.begin(), refused_.end(), shortcut) != refused_.end()) {
        result = std::unexpected(ServiceError{"FailedToRegister", shortcut.to_string() + " is held by another program",
                                              "the key combination is held by another program"});
        return;
      }
      for (const auto& r : registered_) {
        if (r.shortcut == shortcut) {
          result = std::unexpected(
              ServiceError{"AlreadyRegistered", shortcut.to_string(), shortcut.to_string() + " is already registered"});
          return;
        }
      }
      // New registrations start released, so the first press reaches the handler.
      registered_.push_back({shortcut, std::move(handler), false});
    });
    // A failure of run_sync itself is reported as FailedToRegister, carrying the runtime's
    // message.
    if (!ran) return std::unexpected(ServiceError{"FailedToRegister", ran.error().message(), ran.error().message()});
    return result;
  }

  std::expected<void, ServiceError> unregister_all() override {
    auto ran = rt_.run_sync([&] {
      std::lock_guard lock(mutex_);
      registered_.clear();
    });
    if (!ran) return std::unexpected(ServiceError{"FailedToUnregister", ran.error().message(), ran.error().message()});
    return {};
  }

  std::vector<Shortcut> registered() const override {
    std::lock_guard lock(mutex_);
    std::vector<Shortcut> out;
    for (const auto& r : registered_) out.push_back(r.shortcut);
    return out;
  }

  // Lets a test make the system refuse a combination; refusals are never removed, not even by
  // unregister_all.
  void refuse(const Shortcut& s) {
    std::lock_guard lock(mutex_);
    refused_.push_back(s);
  }

  // Loop thread.
  void deliver(const Shortcut& shortcut, ShortcutState state) {
    // Each delivery flips the entry's down flag: a second Pressed while down, or a Released while
    // up, returns without calling the handler. The handler is copied and called after the lock is
    // released, so it may register or unregister shortcuts itself.
    ShortcutHandler handler;
    {
      std::lock_guard lock(mutex_);
      for (auto& r : registered_) {
        if (!(r.shortcut == shortcut)) continue;
        // A held key reports Pressed once.
        if (state == ShortcutState::Pressed && r.down) return;
        if (state == ShortcutState::Released && !r.down) return;
        r.down = state == ShortcutState::Pressed;
        handler = r.handler;
      }
    }
    if (handler) rt_.guarded([&] { handler(ShortcutEvent{shortcut, state}); });
  }

 private:
  struct Registered {
    Shortcut shortcut;
    ShortcutHandler handler;
    bool down;
  };
  RuntimeBase& rt_;
  mutable std::mutex mutex_;
  std::vector<Registered> registered_;
  std::vector<Shortcut> refused_;
};

// ---------------------------------------------------------------- runtime

class App::Runtime : public RuntimeBase {
 public:
  using RuntimeBase::RuntimeBase;

  // Answering false makes the single-instance plug-in skip its lock, so every headless launch runs
  // as the primary.
  bool system_single_instance() const override { return false; }

  // The concrete service is kept in shortcuts_ so the App can simulate presses and refusals
  // through it; the runtime only receives the interface.
  Result<std::shared_ptr<GlobalShortcuts>> make_global_shortcuts() override {
    auto s = std::make_shared<HeadlessShortcuts>(*this);
    std::lock_guard lock(state_mutex_);
    shortcuts_ = s;
    return std::shared_ptr<GlobalShortcuts>(s);
  }

  // Fails until a test sets the folder with App::set_resource_dir.
  Result<std::filesystem::path> resource_dir() override {
    std::lock_guard lock(state_mutex_);
    if (!resource_dir_) return fail("the resource folder is unknown");
    return *resource_dir_;
  }

  // What the App reads and injects.
  mutable std::mutex state_mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool quit_ = false;
  bool finished_ = false;
  // Empty until setup succeeds or fails, or the run ends first; App::start waits on cv_ for it.
  std::optional<Result<void>> start_result_;
  std::vector<std::string> failures_;
  // An empty outer optional gives the default monitor; an empty inner one makes reading the
  // monitors fail.
  std::optional<std::optional<std::vector<Monitor>>> monitors_;
  std::optional<std::filesystem::path> resource_dir_;
  Theme system_theme_ = Theme::Light;
  std::shared_ptr<HeadlessShortcuts> shortcuts_;
  std::optional<int> final_code_;
  // The windows as the loop left them: the run forgets its windows when it
  // ends, and a test still asks what the last of it did to them.
  std::map<std::string, WindowState, std::less<>> ended_windows_;

  using RuntimeBase::queue;
  using RuntimeBase::forget_window;

  Result<std::vector<Monitor>> monitors() {
    std::lock_guard lock(state_mutex_);
    // The default is one 1920 by 1080 monitor at the origin with scale 1.0.
    if (!monitors_) return std::vector<Monitor>{Monitor{"Headless-1", {0, 0}, {1920, 1080}, 1.0}};
    if (!*monitors_) return fail("the monitors cannot be read");
    return **monitors_;
  }

  Theme system_theme() {
    std::lock_guard lock(state_mutex_);
    return system_theme_;
  }

 protected:
  Status open_desktop() override { return {}; }

  Result<std::shared_ptr<Window>> make_window(const WindowConfig& config) override {
    auto w = std::make_shared<HeadlessWindow>(*this, config);
    // The first theme is settled from the current system theme when the window is created, without
    // a ThemeChanged event.
    w->state_.theme = w->effective(system_theme());
    return std::shared_ptr<Window>(w);
  }

  Result<std::shared_ptr<TrayIcon>> make_tray(TrayIconOptions options) override {
    return std::shared_ptr<TrayIcon>(std::make_shared<HeadlessTray>(*this, std::move(options)));
  }

  // woken_ is cleared before draining, so a wake that arrives during a drain causes another pass.
  // A quit is checked before a pending wake.
  void loop() override {
    while (true) {
      {
        std::unique_lock lock(state_mutex_);
        cv_.wait(lock, [&] { return woken_ || quit_; });
        if (quit_) break;
        woken_ = false;
      }
      drain_safely();
    }
    // The loop snapshots every window still known before returning, so App::window can answer
    // after the run has forgotten them.
    const auto windows = this->windows();
    std::lock_guard lock(state_mutex_);
    for (const auto& w : windows) {
      ended_windows_.insert_or_assign(w->label(), static_cast<HeadlessWindow&>(*w).snapshot());
    }
  }

  void quit_loop() override {
    std::lock_guard lock(state_mutex_);
    quit_ = true;
    cv_.notify_all();
  }

  void wake() override {
    std::lock_guard lock(state_mutex_);
    woken_ = true;
    cv_.notify_all();
  }

  // Each failure is reported as a panic and also kept for App::failures; one without a message is
  // recorded as "(no message)".
  void handler_failed(std::exception_ptr error) override {
    auto info = panic_info_from(error);
    report_panic(info);
    std::lock_guard lock(state_mutex_);
    failures_.push_back(info.message.value_or("(no message)"));
  }

  // The error is published first, waking App::start, and then the run is ended with code 101.
  void setup_failed(const Error& error) override {
    {
      std::lock_guard lock(state_mutex_);
      start_result_ = fail(error);
      cv_.notify_all();
    }
    exit(101);
  }

  void started() override {
    std::lock_guard lock(state_mutex_);
    start_result_ = Result<void>{};
    cv_.notify_all();
  }

 private:
  // After a task throws, draining starts again, so the loop goes on until drain returns normally.
  void drain_safely() {
    while (true) {
      try {
        queue().drain();
        return;
      } catch (...) {
        handler_failed(std::current_exception());
      }
    }
  }
};

namespace {
class HeadlessDesktop final : public DesktopBackend {
 public:
  std::shared_ptr<RuntimeBase> make_runtime(Builder::Parts parts, Context context) override {
    return std::make_shared<App::Runtime>(std::move(parts), std::move(context));
  }
};
}  // namespace

// One static desktop serves the process, and each make_runtime call builds a fresh App::Runtime
// owned by a shared_ptr.
DesktopBackend& desktop_backend() {
  static HeadlessDesktop desktop;
  return desktop;
}

// Read straight from the runtime's injected state, without going through the loop.
Result<std::vector<Monitor>> HeadlessWindow::available_monitors() {
  return static_cast<App::Runtime&>(rt_).monitors();
}

// The system theme is read on the calling thread. The override is stored and the effective theme
// recomputed on the loop, which sends ThemeChanged only when that theme changed.
Status HeadlessWindow::set_theme(std::optional<Theme> theme) {
  auto& rt = static_cast<App::Runtime&>(rt_);
  Theme system = rt.system_theme();
  return rt_.run_sync([&] {
    {
      std::lock_guard lock(mutex_);
      state_.theme_override = theme;
    }
    apply_system_theme(system, true);
  });
}

// The event is dispatched after the window mutex is released. Example: with a Dark system, setting
// a Light override makes before Dark and after Light, so one ThemeChanged is sent; setting Dark
// afterwards changes nothing and sends none.
void HeadlessWindow::apply_system_theme(Theme system, bool notify) {
  Theme before;
  Theme after;
  {
    std::lock_guard lock(mutex_);
    before = state_.theme;
    state_.theme = after = effective(system);
  }
  if (notify && before != after) {
    WindowEvent event{WindowEvent::Kind::ThemeChanged};
    event.theme = after;
    rt_.dispatch_window_event(*this, event);
  }
}

// ---------------------------------------------------------------- App


Result<std::unique_ptr<App>> App::start(Builder builder, Context context) {
  std::unique_ptr<App> app(new App());
  // The recorder is attached to the core before the parts move out, so every event emitted from
  // setup on is captured.
  app->recorder_ = std::make_shared<EventRecorder>();
  builder.handle().core().add_sink(app->recorder_);
  app->handle_ = builder.handle();
  // After this move the builder's parts are empty; the builder itself is dropped when start
  // returns.
  auto parts = std::move(builder.parts());
  app->runtime_ = std::make_shared<Runtime>(std::move(parts), std::move(context));
  auto rt = app->runtime_;
  // The thread holds its own reference to the runtime. If run returns while no start result
  // exists, setup never reported: a successful run becomes an error and a failed run keeps its
  // error, so start cannot wait forever.
  app->loop_thread_ = spawn_thread("event-loop", [rt] {
    auto code = rt->run();
    std::lock_guard lock(rt->state_mutex_);
    rt->finished_ = true;
    // An error from run is recorded as exit code 1.
    rt->final_code_ = code ? *code : 1;
    if (!rt->start_result_) {
      rt->start_result_ = code ? Result<void>(fail("the application ended before its setup"))
                               : Result<void>(fail(code.error()));
    }
    rt->cv_.notify_all();
  });
  Result<void> started;
  {
    std::unique_lock lock(rt->state_mutex_);
    // Blocks until started(), setup_failed() or the thread's fallback above has filled
    // start_result_.
    rt->cv_.wait(lock, [&] { return rt->start_result_.has_value(); });
    started = *rt->start_result_;
  }
  // On failure the App is destroyed here, and its destructor exits the runtime and joins the loop
  // thread.
  if (!started) return fail(started.error());
  return app;
}

App::~App() {
  // Asks the runtime to exit with code 0; the join then waits for the thread's final bookkeeping.
  if (runtime_) runtime_->exit(0);
  if (loop_thread_.joinable()) loop_thread_.join();
}

std::vector<Event> App::events() const { return recorder_->events(); }

std::vector<std::string> App::payloads(std::string_view event) const { return recorder_->payloads(event); }

void App::clear_events() { recorder_->clear(); }

std::optional<WindowState> App::window(std::string_view label) const {
  // A live window answers from its current state. Otherwise the snapshot taken at the end of the
  // loop is used, which holds only the windows still known then.
  if (auto w = runtime_->window(label)) return static_cast<HeadlessWindow&>(*w).snapshot();
  std::lock_guard lock(runtime_->state_mutex_);
  auto ended = runtime_->ended_windows_.find(label);
  if (ended == runtime_->ended_windows_.end()) return std::nullopt;
  return ended->second;
}

std::optional<TrayState> App::tray(std::string_view id) const {
  auto t = runtime_->tray_by_id(id);
  if (!t) return std::nullopt;
  return static_cast<HeadlessTray&>(*t).snapshot();
}

std::vector<Shortcut> App::shortcuts() const {
  auto s = shortcut_service();
  return s ? s->registered() : std::vector<Shortcut>{};
}

std::vector<std::string> App::failures() const {
  std::lock_guard lock(runtime_->state_mutex_);
  return runtime_->failures_;
}

std::optional<int> App::exit_code() const {
  std::lock_guard lock(runtime_->state_mutex_);
  if (!runtime_->finished_) return std::nullopt;
  return runtime_->final_code_;
}

// Returns false when the limit passes before the loop thread has finished.
bool App::wait_for_exit(std::chrono::milliseconds limit) {
  std::unique_lock lock(runtime_->state_mutex_);
  return runtime_->cv_.wait_for(lock, limit, [&] { return runtime_->finished_; });
}

// The click runs on the loop thread; if run_sync fails, clicked stays false.
bool App::click_menu(std::string_view tray_id, std::string_view item_id) {
  auto t = runtime_->tray_by_id(tray_id);
  if (!t) return false;
  bool clicked = false;
  (void)runtime_->run_sync([&] { clicked = static_cast<HeadlessTray&>(*t).click(item_id); });
  return clicked;
}

// Simulates the close button. Handlers see CloseRequested and may prevent it. Otherwise the window
// is hidden, marked closed so later requests fail, and dropped from the runtime. Returns true only
// when the close was prevented.
bool App::request_close(std::string_view label) {
  auto w = runtime_->window(label);
  if (!w) return false;
  bool prevented = false;
  (void)runtime_->run_sync([&] {
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    runtime_->dispatch_window_event(*w, event);
    prevented = event.is_close_prevented();
    if (!prevented) {
      auto& hw = static_cast<HeadlessWindow&>(*w);
      std::lock_guard lock(hw.mutex_);
      hw.state_.visible = false;
      hw.closed_ = true;
    }
  });
  if (!prevented) runtime_->forget_window(std::string(label));
  return prevented;
}

// Sets the position directly, as the system would, then sends Moved with it.
void App::move_window(std::string_view label, PhysicalPosition position) {
  auto w = runtime_->window(label);
  if (!w) return;
  (void)runtime_->run_sync([&] {
    auto& hw = static_cast<HeadlessWindow&>(*w);
    {
      std::lock_guard lock(hw.mutex_);
      hw.state_.position = position;
    }
    WindowEvent event{WindowEvent::Kind::Moved};
    event.position = position;
    runtime_->dispatch_window_event(*w, event);
  });
}

// Unlike set_size, no minimum is applied, since the size comes from the simulated system; Resized
// follows the change.
void App::resize_window(std::string_view label, PhysicalSize size) {
  auto w = runtime_->window(label);
  if (!w) return;
  (void)runtime_->run_sync([&] {
    auto& hw = static_cast<HeadlessWindow&>(*w);
    {
      std::lock_guard lock(hw.mutex_);
      hw.state_.size = size;
    }
    WindowEvent event{WindowEvent::Kind::Resized};
    event.size = size;
    runtime_->dispatch_window_event(*w, event);
  });
}

// The new system theme is stored first, so windows created later pick it up. Then every open
// window recomputes its theme, and only those without an override change and send ThemeChanged.
void App::set_system_theme(Theme theme) {
  {
    std::lock_guard lock(runtime_->state_mutex_);
    runtime_->system_theme_ = theme;
  }
  (void)runtime_->run_sync([&] {
    for (auto& w : runtime_->windows()) static_cast<HeadlessWindow&>(*w).apply_system_theme(theme, true);
  });
}

// A vector replaces the default list; an empty optional ends up as an empty inner value, which
// makes later monitor reads fail.
void App::set_monitors(std::optional<std::vector<Monitor>> monitors) {
  std::lock_guard lock(runtime_->state_mutex_);
  runtime_->monitors_ = std::move(monitors);
}

std::shared_ptr<HeadlessShortcuts> App::shortcut_service() const {
  std::lock_guard lock(runtime_->state_mutex_);
  return runtime_->shortcuts_;
}

// Has effect only once the global-shortcut plug-in has created the service; the press goes through
// deliver on the loop thread.
void App::press_shortcut(const Shortcut& shortcut) {
  if (auto s = shortcut_service()) (void)runtime_->run_sync([&] { s->deliver(shortcut, ShortcutState::Pressed); });
}

void App::release_shortcut(const Shortcut& shortcut) {
  if (auto s = shortcut_service()) (void)runtime_->run_sync([&] { s->deliver(shortcut, ShortcutState::Released); });
}

// Unlike a press or a release, a refusal is recorded at once, without going through the loop.
void App::refuse_shortcut(const Shortcut& shortcut) {
  if (auto s = shortcut_service()) s->refuse(shortcut);
}

InvokeAnswer App::invoke(const std::string& command, nlohmann::json args, const std::string& window,
                         std::chrono::milliseconds limit) {
  // The reply may arrive later on another thread, so the answer lives in a shared slot that
  // outlives this call.
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<InvokeAnswer> answer;
  };
  auto slot = std::make_shared<Slot>();
  {
    Reply reply(command, [slot](bool ok, const std::string& text) {
      std::lock_guard lock(slot->mutex);
      // The reply text is parsed as JSON. When the dispatch itself fails, the answer is the
      // runtime's message as a plain string instead.
      slot->answer = InvokeAnswer{ok, nlohmann::json::parse(text)};
      slot->cv.notify_all();
    });
    // Arguments that are not a JSON object are replaced by an empty object.
    InvokeRequest request{command, args.is_object() ? std::move(args) : nlohmann::json::object(), window, reply};
    auto ran = runtime_->run_sync([&] { runtime_->dispatch_invoke(request); });
    if (!ran) return InvokeAnswer{false, ran.error().message()};
  }
  std::unique_lock lock(slot->mutex);
  // On a timeout an error is answered, while the slot stays alive for a reply that comes later.
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->answer.has_value(); })) {
    return InvokeAnswer{false, "no answer within the time limit"};
  }
  return *slot->answer;
}

void App::second_launch(std::vector<std::string> args, std::string cwd) {
  runtime_->second_launch(LaunchMessage{std::move(args), std::move(cwd)});
  // Wait until it has run: a task queued behind it.
  (void)runtime_->run_sync([] {});
}

// Setting nullopt makes resource_dir fail again.
void App::set_resource_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(runtime_->state_mutex_);
  runtime_->resource_dir_ = std::move(dir);
}

}  // namespace vellora::platform::headless
