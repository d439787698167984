/*
 * AppCore keeps listeners, sinks, the managed-state map and a weak link to the runtime under one
 * mutex, and AppHandle forwards to it. emit snapshots the matching handlers and the sinks under
 * the lock and calls them outside it. Each shell call locks the runtime link anew, then either
 * forwards or reports no shell, null or empty.
 */
#include "platform/app.h"

#include <algorithm>

#include "platform/paths.h"
#include "platform/runtime.h"

namespace vellora::platform {

Status AppCore::emit(std::string_view event, const nlohmann::json& payload) {
  // The payload is serialised once, and every handler and sink sees the same JSON text.
  Event e{std::string(event), payload.dump()};
  // Handlers are shared pointers, so a listener removed during this emit stays alive and still
  // receives this event.
  std::vector<std::shared_ptr<EventHandler>> handlers;
  std::vector<std::shared_ptr<EventSink>> sinks;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_) {
      if (l.event == e.name) handlers.push_back(l.handler);
    }
    sinks = sinks_;
  }
  // Called without the lock, so that a listener may emit or listen in turn.
  for (const auto& h : handlers) (*h)(e);
  for (const auto& s : sinks) s->deliver(e);
  return {};
}

ListenerId AppCore::listen(std::string event, EventHandler handler) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and only grow; one event name may have any number of listeners.
  ListenerId id = next_id_++;
  listeners_.push_back({id, std::move(event), std::make_shared<EventHandler>(std::move(handler))});
  return id;
}

void AppCore::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  // An unknown id is ignored.
  std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

void AppCore::add_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
}

void AppCore::remove_sink(const std::shared_ptr<EventSink>& sink) {
  std::lock_guard lock(mutex_);
  // Removes every entry equal to this pointer, so a sink added twice goes entirely.
  std::erase(sinks_, sink);
}

void AppCore::manage(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  // Managing a type again replaces its earlier value.
  states_.insert_or_assign(type, std::move(value));
}

std::shared_ptr<void> AppCore::find_state(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

void AppCore::attach_runtime(std::weak_ptr<RuntimeBase> runtime) {
  std::lock_guard lock(mutex_);
  // Weak, so the application does not keep the shell alive; once the shell is gone, runtime()
  // yields null and handles behave as with no shell.
  runtime_ = std::move(runtime);
}

std::shared_ptr<RuntimeBase> AppCore::runtime() const {
  std::lock_guard lock(mutex_);
  return runtime_.lock();
}

namespace {
Error no_shell() { return Error("the desktop shell is not running"); }
}  // namespace

std::shared_ptr<Window> AppHandle::get_window(std::string_view label) const {
  auto rt = core_->runtime();
  return rt ? rt->window(label) : nullptr;
}

std::vector<std::shared_ptr<Window>> AppHandle::windows() const {
  auto rt = core_->runtime();
  return rt ? rt->windows() : std::vector<std::shared_ptr<Window>>{};
}

Result<std::shared_ptr<TrayIcon>> AppHandle::create_tray(TrayIconOptions options) const {
  auto rt = core_->runtime();
  if (!rt) return fail(no_shell());
  return rt->create_tray(std::move(options));
}

std::shared_ptr<TrayIcon> AppHandle::tray_by_id(std::string_view id) const {
  auto rt = core_->runtime();
  return rt ? rt->tray_by_id(id) : nullptr;
}

std::shared_ptr<GlobalShortcuts> AppHandle::global_shortcut() const {
  auto rt = core_->runtime();
  return rt ? rt->global_shortcuts() : nullptr;
}

Status AppHandle::run_on_main_thread(const std::function<void()>& task) const {
  auto rt = core_->runtime();
  if (!rt) {
    // No shell means no loop thread to hand off to, so the task runs inline.
    task();
    return {};
  }
  return rt->run_sync(task);
}

bool AppHandle::is_main_thread() const {
  auto rt = core_->runtime();
  return rt && rt->on_loop_thread();
}

void AppHandle::exit(int code) const {
  if (auto rt = core_->runtime()) rt->exit(code);
}

Status AppHandle::restart() const {
  auto rt = core_->runtime();
  if (!rt) return fail(no_shell());
  return rt->restart();
}

// Accepts any policy and does nothing.
Status AppHandle::set_activation_policy(ActivationPolicy) const { return {}; }

Result<Identity> AppHandle::identity() const {
  auto rt = core_->runtime();
  if (!rt) return fail(no_shell());
  return rt->context().identity;
}

Result<std::filesystem::path> AppHandle::app_data_dir() const {
  auto id = identity();
  // Without a shell this is the no-shell error from identity().
  if (!id) return fail(id.error());
  return platform::app_data_dir(id->identifier);
}

Result<std::filesystem::path> AppHandle::resource_dir() const {
  auto rt = core_->runtime();
  if (!rt) return fail(no_shell());
  return rt->resource_dir();
}

}  // namespace vellora::platform
