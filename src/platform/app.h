// The running application as the system's code sees it: events, listeners
// and the managed-state store. Back-ends add the window, tray and the rest
// of the desktop shell on top of this core.
//
//   platform::AppHandle app = ...;            // cheap to copy, any thread
//   app.emit("dictation://status", "idle");   // to every listener
//   app.listen("dictation://status", [](const platform::Event& e) { ... });
//   app.state<AppState>().service ...          // the managed state
#pragma once

#include <cstdint>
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

namespace vellora::platform {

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

  void manage(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find_state(std::type_index type) const;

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
};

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

  AppCore& core() const { return *core_; }
  const std::shared_ptr<AppCore>& shared_core() const { return core_; }

 private:
  std::shared_ptr<AppCore> core_;
};

namespace headless {

// An application without a desktop: it records every emitted event, in order.
class RecordingApp {
 public:
  RecordingApp();
  AppHandle handle() const { return handle_; }

  std::vector<Event> events() const;
  // The events of one name, their payloads as JSON text, in order.
  std::vector<std::string> payloads(std::string_view name) const;
  void clear();

 private:
  class Recorder;
  std::shared_ptr<Recorder> recorder_;
  AppHandle handle_;
};

}  // namespace headless
}  // namespace vellora::platform
