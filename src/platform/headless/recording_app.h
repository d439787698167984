// An application without a desktop: a handle whose every emitted event is
// recorded, in order, for tests of code that only emits and listens.
//
//   platform::headless::RecordingApp app;
//   models::init(app.handle());
//   EXPECT_THAT(app.payloads("model://ready"), ElementsAre("\"small\""));
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"

namespace vellora::platform::headless {

// A sink that keeps every event it receives, in order.
class EventRecorder : public EventSink {
 public:
  void deliver(const Event& event) override;
  std::vector<Event> events() const;
  // The events of one name, their payloads as JSON text, in order.
  std::vector<std::string> payloads(std::string_view name) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class RecordingApp {
 public:
  RecordingApp();
  AppHandle handle() const { return handle_; }

  std::vector<Event> events() const { return recorder_->events(); }
  // The events of one name, their payloads as JSON text, in order.
  std::vector<std::string> payloads(std::string_view name) const { return recorder_->payloads(name); }
  void clear() { recorder_->clear(); }

 private:
  std::shared_ptr<EventRecorder> recorder_;
  AppHandle handle_;
};

}  // namespace vellora::platform::headless
