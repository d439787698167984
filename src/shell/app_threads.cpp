#include "shell/app_threads.h"

#include <condition_variable>
#include <utility>

#include "core/panic.h"

namespace vellora {

AppThreads::~AppThreads() { stop(); }

void AppThreads::start(std::string name, std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  threads_.push_back(spawn_stoppable(std::move(name), std::move(body)));
}

void AppThreads::stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    threads = std::move(threads_);
  }
  // All are asked first, so that none waits for another's join.
  for (auto& thread : threads) thread.request_stop();
  for (auto& thread : threads) {
    if (!thread.joinable()) continue;
    // One of them letting go of the last hold on the application cannot
    // wait for itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

bool wait_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds period) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, period, [] { return false; });
  return !stop.stop_requested();
}

namespace app_threads {
namespace {

class StopAtTheEnd : public platform::Plugin {
 public:
  explicit StopAtTheEnd(std::shared_ptr<AppThreads> threads) : threads_(std::move(threads)) {}
  std::string name() const override { return "app-threads"; }
  void stop(platform::RuntimeBase&) override { threads_->stop(); }

 private:
  std::shared_ptr<AppThreads> threads_;
};

}  // namespace

std::unique_ptr<platform::Plugin> init(std::shared_ptr<AppThreads> threads) {
  return std::make_unique<StopAtTheEnd>(std::move(threads));
}

}  // namespace app_threads
}  // namespace vellora
