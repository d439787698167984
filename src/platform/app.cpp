#include "platform/app.h"

#include <algorithm>

namespace vellora::platform {

Status AppCore::emit(std::string_view event, const nlohmann::json& payload) {
  Event e{std::string(event), payload.dump()};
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
  ListenerId id = next_id_++;
  listeners_.push_back({id, std::move(event), std::make_shared<EventHandler>(std::move(handler))});
  return id;
}

void AppCore::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

void AppCore::add_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
}

void AppCore::manage(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  states_.insert_or_assign(type, std::move(value));
}

std::shared_ptr<void> AppCore::find_state(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

namespace headless {

class RecordingApp::Recorder : public EventSink {
 public:
  void deliver(const Event& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

RecordingApp::RecordingApp()
    : recorder_(std::make_shared<Recorder>()), handle_(std::make_shared<AppCore>()) {
  handle_.core().add_sink(recorder_);
}

std::vector<Event> RecordingApp::events() const { return recorder_->events(); }

std::vector<std::string> RecordingApp::payloads(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : recorder_->events()) {
    if (e.name == name) out.push_back(e.payload);
  }
  return out;
}

void RecordingApp::clear() { recorder_->clear(); }

}  // namespace headless
}  // namespace vellora::platform
