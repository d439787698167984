#include "audio/recent_availability.h"

#include <mutex>
#include <optional>

#include "audio/host.h"
#include "audio/server_input_probe.h"
#include "core/panic.h"

namespace vellora::audio {
namespace {

using Clock = std::chrono::steady_clock;

// An enumeration takes well under a second even on a busy machine. One
// still running after this never comes back: ALSA's PulseAudio plugin waits
// for ever on a server that took the connection and then went quiet (as
// one does while it is being stopped), with the capture library locked.
constexpr auto kStuckAfter = std::chrono::seconds(10);

struct RecentEnumeration {
  std::mutex mutex;
  std::optional<bool> found;  // whether PortAudio had a default input
  Clock::time_point at;
  bool running = false;
  Clock::time_point started;  // of the one running
};

// Never destroyed: an enumeration may still be running on its thread while
// the process exits.
RecentEnumeration& recent() {
  static auto* enumeration = new RecentEnumeration;
  return *enumeration;
}

bool enumerate() { return portaudio_host()->default_input_device() != nullptr; }

void record(RecentEnumeration& r, bool found) {
  std::lock_guard lock(r.mutex);
  r.found = found;
  r.at = Clock::now();
  r.running = false;
}

}  // namespace

bool recent_input_device_available(std::chrono::milliseconds max_age) {
  switch (sound_server_input()) {
    case ServerInput::Present:
      return true;
    case ServerInput::Absent:
      return false;
    case ServerInput::NoServer:
      break;  // PortAudio records, so PortAudio answers
  }
  // While another thread is inside the capture library the default device
  // is not tried: the most recent enumeration answers instead.
  if (default_capture_device_opens().value_or(false)) return true;

  RecentEnumeration& r = recent();
  std::unique_lock lock(r.mutex);
  if (!r.found) {
    // The first time there is nothing to answer from.
    lock.unlock();
    const bool found = enumerate();
    record(r, found);
    return found;
  }
  const bool found = *r.found;
  // Nothing can record while the capture library is stuck, whatever the
  // last enumeration found; no other one is started beside it.
  if (r.running && Clock::now() - r.started >= kStuckAfter) return false;
  if (!r.running && Clock::now() - r.at >= max_age) {
    r.running = true;
    r.started = Clock::now();
    lock.unlock();
    try {
      spawn_detached("audio-enumeration", [&r] {
        try {
          record(r, enumerate());
        } catch (...) {
          std::lock_guard failed(r.mutex);
          r.running = false;  // the next call tries again
          throw;
        }
      });
    } catch (const Panic&) {
      // No thread to spare: enumerate here this once.
      const bool now = enumerate();
      record(r, now);
      return now;
    }
  }
  return found;
}

}  // namespace vellora::audio
