// Autostart entries in memory, for tests.
#include "platform/headless/autostart_entry.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/autostart_entry.h"
#include "platform/headless/backend.h"

namespace vellora::platform::headless {
namespace {

// One mutex guards the map for both the back-end's calls and the tests' helpers, so program
// threads and test code may touch entries at the same time.
std::mutex g_mutex;
// The transparent comparator lets string_view ids be looked up without building a string; writing
// an id again replaces its executable.
std::map<std::string, std::filesystem::path, std::less<>> g_entries;

class MemoryEntries final : public AutostartBackend {
 public:
  // Goes through autostart_entry, so the check takes the same lock as every other access.
  bool entry_exists(std::string_view id) override { return autostart_entry(id).has_value(); }

  Status write_entry(const AutostartEntry& entry) override {
    set_autostart_entry(entry.id, entry.executable);
    return {};
  }

  // Removing an id that has no entry also succeeds, so calling it twice is harmless.
  Status remove_entry(std::string_view id) override {
    std::lock_guard lock(g_mutex);
    if (auto it = g_entries.find(id); it != g_entries.end()) g_entries.erase(it);
    return {};
  }
};

}  // namespace

std::optional<std::filesystem::path> autostart_entry(std::string_view id) {
  std::lock_guard lock(g_mutex);
  auto it = g_entries.find(id);
  if (it == g_entries.end()) return std::nullopt;
  return it->second;
}

void set_autostart_entry(std::string_view id, const std::filesystem::path& executable) {
  std::lock_guard lock(g_mutex);
  g_entries.insert_or_assign(std::string(id), executable);
}

void clear_autostart_entries() {
  std::lock_guard lock(g_mutex);
  g_entries.clear();
}

// One instance, built on the first call and returned to every caller.
AutostartBackend& autostart_backend() {
  static MemoryEntries entries;
  return entries;
}

}  // namespace vellora::platform::headless
