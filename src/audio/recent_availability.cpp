#include "audio/recent_availability.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "audio/host.h"
#include "audio/library_calls.h"
#include "audio/server_input_probe.h"

namespace vellora::audio {
namespace {

using Clock = std::chrono::steady_clock;

// Opening ALSA's default device takes about a millisecond; one that takes
// this long is waiting on something (a sound server that went quiet).
constexpr auto kDefaultDeviceWait = std::chrono::milliseconds(250);

// An enumeration takes well under a second even on a busy machine. One
// still running after this never comes back: ALSA's PulseAudio plugin waits
// for ever on a server that took the connection and then went quiet (as
// one does while it is being stopped), and JACK's client on a metadata
// database that a dead process left locked.
constexpr auto kStuckAfter = std::chrono::seconds(10);

struct RecentEnumeration {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<bool> found;  // whether PortAudio had a default input
  Clock::time_point at;
  bool running = false;
  Clock::time_point started;  // of the one running
};

// Never destroyed: an enumeration may still be running on the library's
// thread while the process exits.
RecentEnumeration& recent() {
  static auto* enumeration = new RecentEnumeration;
  return *enumeration;
}

void record(RecentEnumeration& r, std::optional<bool> found) {
  std::lock_guard lock(r.mutex);
  if (found) {
    r.found = found;
    r.at = Clock::now();
  }
  r.running = false;
  r.answered.notify_all();
}

// Records how an enumeration ended once it is released: after it ran, or
// unrun when the program's end dropped it.
class EnumerationEnd {
 public:
  explicit EnumerationEnd(RecentEnumeration& r) : r_(r) {}
  EnumerationEnd(const EnumerationEnd&) = delete;
  EnumerationEnd& operator=(const EnumerationEnd&) = delete;
  ~EnumerationEnd() { record(r_, found); }

  std::optional<bool> found;  // none when it did not run to its end

 private:
  RecentEnumeration& r_;
};

// Runs an enumeration on the capture library's thread. Called without the
// lock, once `running` is set.
void start_enumeration(RecentEnumeration& r) {
  library::post([end = std::make_unique<EnumerationEnd>(r)] {
    auto device = portaudio_host()->default_input_device();
    end->found = device && *device != nullptr;
  });
}

bool claim_start(RecentEnumeration& r) {
  if (r.running) return false;
  r.running = true;
  r.started = Clock::now();
  return true;
}

}  // namespace

bool recent_input_device_available(std::chrono::milliseconds max_age) {
  const auto deadline = Clock::now() + kFirstAnswerWait;
  switch (sound_server_input()) {
    case ServerInput::Present:
      return true;
    case ServerInput::Absent:
      return false;
    case ServerInput::NoServer:
      break;  // PortAudio records, so PortAudio answers
  }
  // While another call is inside the capture library the default device
  // is not tried: the most recent enumeration answers instead.
  if (default_capture_device_opens(kDefaultDeviceWait).value_or(false)) return true;

  RecentEnumeration& r = recent();
  std::unique_lock lock(r.mutex);
  if (!r.found) {
    // Nothing to answer from yet: the first enumeration is waited for, up
    // to the first answer's bound. One still running after that counts
    // as no device until it comes back, and none is started beside it.
    if (claim_start(r)) {
      lock.unlock();
      start_enumeration(r);
      lock.lock();
      r.answered.wait_until(lock, deadline, [&] { return r.found.has_value() || !r.running; });
    }
    return r.found.value_or(false);
  }
  const bool found = *r.found;
  // Nothing can record while the capture library is stuck, whatever the
  // last enumeration found; no other one is started beside it.
  if (r.running && Clock::now() - r.started >= kStuckAfter) return false;
  if (Clock::now() - r.at >= max_age && claim_start(r)) {
    lock.unlock();
    start_enumeration(r);
  }
  return found;
}

}  // namespace vellora::audio
