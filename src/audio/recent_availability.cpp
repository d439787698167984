#include "audio/recent_availability.h"

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "audio/microphone.h"

namespace vellora::vellora_audio {
namespace {

using Clock = std::chrono::steady_clock;

struct RecentAnswer {
  std::mutex mutex;
  std::optional<bool> available;
  Clock::time_point checked_at;
  bool checking = false;
};

// Never destroyed: a check may still be running on its thread while the
// process exits.
RecentAnswer& recent() {
  static auto* answer = new RecentAnswer;
  return *answer;
}

void record(RecentAnswer& r, bool available) {
  std::lock_guard lock(r.mutex);
  r.available = available;
  r.checked_at = Clock::now();
  r.checking = false;
}

}  // namespace

bool recent_input_device_available(std::chrono::milliseconds max_age) {
  RecentAnswer& r = recent();
  {
    std::unique_lock lock(r.mutex);
    if (r.available) {
      const bool answer = *r.available;
      if (!r.checking && Clock::now() - r.checked_at >= max_age) {
        r.checking = true;
        lock.unlock();
        try {
          std::thread([&r] { record(r, input_device_available()); }).detach();
        } catch (const std::system_error&) {
          // No thread to spare: check here this once.
          const bool now = input_device_available();
          record(r, now);
          return now;
        }
      }
      return answer;
    }
  }
  const bool available = input_device_available();
  std::lock_guard lock(r.mutex);
  if (!r.available) {
    r.available = available;
    r.checked_at = Clock::now();
  }
  return *r.available;
}

}  // namespace vellora::vellora_audio
