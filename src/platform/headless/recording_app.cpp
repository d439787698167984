/*
 * Records events for tests. The recorder keeps a copy of each delivered event under its mutex, and
 * each RecordingApp registers its own recorder as a sink of a fresh core.
 */
#include "platform/headless/recording_app.h"

namespace vellora::platform::headless {

void EventRecorder::deliver(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<Event> EventRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> EventRecorder::payloads(std::string_view name) const {
  std::vector<std::string> out;
  // Copies the list through events() under the lock, then filters the copy without holding it.
  for (const auto& e : events()) {
    if (e.name == name) out.push_back(e.payload);
  }
  return out;
}

void EventRecorder::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

RecordingApp::RecordingApp() : recorder_(std::make_shared<EventRecorder>()), handle_(std::make_shared<AppCore>()) {
  handle_.core().add_sink(recorder_);
}

}  // namespace vellora::platform::headless
