// The threads the application runs beside its event loop for as long as the
// loop runs (setup's activation retry and status tick). The application
// owns them: once its loop has ended they are asked to stop and joined, so
// that none goes on holding the application.
//
//   builder.plugin(app_threads::init(threads)).manage(threads);   // start-up
//   app.state<AppThreads>().start("status_tick_worker", [app](std::stop_token stop) { ... });
//
// The start, stop and download workers are not among them: they are
// detached, and what they do ends by itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/builder.h"

namespace vellora {

class AppThreads {
 public:
  AppThreads() = default;
  AppThreads(const AppThreads&) = delete;
  AppThreads& operator=(const AppThreads&) = delete;
  // Stops and joins what is still running.
  ~AppThreads();

  // Starts a named thread whose body ends when its stop token asks. After
  // stop() nothing is started.
  void start(std::string name, std::function<void(std::stop_token)> body);

  // Asks every thread to stop, then waits for each.
  void stop();

 private:
  std::mutex mutex_;
  std::vector<std::jthread> threads_;
  bool stopped_ = false;
};

// Waits `period`, or less when a stop is asked for meanwhile; whether the
// whole period passed without one.
bool wait_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds period);

namespace app_threads {

// The plug-in that stops the application's threads once its event loop has
// ended.
std::unique_ptr<platform::Plugin> init(std::shared_ptr<AppThreads> threads);

}  // namespace app_threads
}  // namespace vellora
