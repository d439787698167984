/*
 * Collects plug-ins, hooks and the shared application core in a Parts bundle, then hands that
 * bundle and the context to the desktop of the back-end in force, whose runtime runs the event
 * loop. Three built-in plug-ins are defined here. The single-instance plug-in routes second
 * launches and may end the run before anything starts. The global-shortcut plug-in creates and
 * tears down the runtime's shortcut service, and the updater plug-in registers an updater built
 * from the context. The setup, window-event and invoke setters replace their hook, while plugin
 * appends.
 */
#include "platform/builder.h"

#include <fmt/format.h>

#include "platform/backend.h"
#include "platform/paths.h"
#include "platform/runtime.h"
#include "platform/single_instance.h"
#include "platform/updater.h"

namespace vellora::platform {

// The core exists from construction, so handle() and manage() work before the run; a moved-from
// Builder holds a null parts_ and must not be used again.
Builder::Builder() : parts_(std::make_unique<Parts>()) { parts_->core = std::make_shared<AppCore>(); }
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->on_window_event = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->invoke_handler = std::move(handler);
  return *this;
}

AppHandle Builder::handle() const { return AppHandle(parts_->core); }

// Rvalue-qualified: the bundle's contents are moved out, leaving parts_ pointing at an emptied
// Parts, and the runtime takes over the plug-ins and hooks.
Result<int> Builder::run(Context context) && {
  auto parts = std::move(*parts_);
  auto runtime = backend().desktop.make_runtime(std::move(parts), std::move(context));
  return runtime->run();
}

namespace {

class SingleInstancePlugin : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {}

  std::string name() const override { return "single-instance"; }

  Result<bool> before_start(RuntimeBase& runtime) override {
    RuntimeBase* rt = &runtime;
    auto callback = callback_;
    // The handler is installed before the lock question below, so launch messages handed to the
    // runtime reach the callback whether or not the system lock is taken.
    runtime.set_second_instance_handler([rt, callback](const LaunchMessage& message) {
      if (callback) callback(rt->app(), message.args, message.cwd);
    });
    // Every failure to set up the lock below answers true, so the run goes on without
    // single-instance protection rather than not at all.
    if (!runtime.system_single_instance()) return true;
    const std::string name = instance_name(runtime.context().identity);
    auto dir = runtime_dir(name);
    if (!dir) {
      // Better two instances than none.
      fmt::print(stderr, "[single-instance] {:#}\n", dir.error());
      return true;
    }
    // The listener forwards each message from a later launch to the runtime's second_launch.
    auto instance = SingleInstance::acquire(*dir, name,
                                            [rt](LaunchMessage message) { rt->second_launch(std::move(message)); });
    if (!instance) {
      fmt::print(stderr, "[single-instance] {:#}\n", instance.error());
      return true;
    }
    instance_ = std::move(*instance);
    // A secondary instance sends its own launch to the primary and answers false, so run returns 0
    // at once, even when sending failed.
    if (instance_->primary()) return true;
    if (auto sent = instance_->notify(current_launch()); !sent) {
      fmt::print(stderr, "[single-instance] {:#}\n", sent.error());
    }
    return false;
  }

  void stop(RuntimeBase&) override {
    // Releasing on stop frees the lock, so a restart or a later launch can become primary.
    if (instance_) instance_->release();
  }

 private:
  SecondInstanceCallback callback_;
  std::unique_ptr<SingleInstance> instance_;
};

class GlobalShortcutPlugin : public Plugin {
 public:
  std::string name() const override { return "global-shortcut"; }

  Status start(RuntimeBase& runtime) override {
    // The service is made by the runtime's own desktop; on failure nothing is installed and start
    // fails with that error.
    auto service = runtime.make_global_shortcuts();
    if (!service) return fail(service.error());
    runtime.set_global_shortcuts(std::move(*service));
    return {};
  }

  void stop(RuntimeBase& runtime) override {
    // Errors from unregistering are ignored on stop, and the runtime is left holding no service
    // either way.
    if (auto service = runtime.global_shortcuts()) (void)service->unregister_all();
    runtime.set_global_shortcuts(nullptr);
  }
};

class UpdaterPlugin : public Plugin {
 public:
  std::string name() const override { return "updater"; }
  Status start(RuntimeBase& runtime) override {
    const Context& c = runtime.context();
    // The updater's whole configuration comes from the context's updater settings and the
    // identity's version.
    register_updater(runtime.app(), make_updater(UpdaterConfig{c.updater.endpoints, c.updater.pubkey,
                                                               c.identity.version}));
    return {};
  }
};

}  // namespace

namespace single_instance {
std::unique_ptr<Plugin> init(SecondInstanceCallback on_second_instance) {
  return std::make_unique<SingleInstancePlugin>(std::move(on_second_instance));
}
}  // namespace single_instance

namespace global_shortcut {
std::unique_ptr<Plugin> init() { return std::make_unique<GlobalShortcutPlugin>(); }
}  // namespace global_shortcut

namespace updater_plugin {
std::unique_ptr<Plugin> init() { return std::make_unique<UpdaterPlugin>(); }
}  // namespace updater_plugin

}  // namespace vellora::platform
