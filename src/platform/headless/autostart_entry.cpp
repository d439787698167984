// Autostart entries in memory, for tests.
#include <map>
#include <mutex>

#include "platform/autostart_entry.h"

namespace vellora::platform {
namespace {

std::mutex g_mutex;
std::map<std::string, std::filesystem::path, std::less<>> g_entries;

}  // namespace

namespace headless {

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

}  // namespace headless

namespace headless_backend {

bool autostart_entry_exists(std::string_view id) { return headless::autostart_entry(id).has_value(); }

Status write_autostart_entry(const AutostartEntry& entry) {
  headless::set_autostart_entry(entry.id, entry.executable);
  return {};
}

Status remove_autostart_entry(std::string_view id) {
  std::lock_guard lock(g_mutex);
  if (auto it = g_entries.find(id); it != g_entries.end()) g_entries.erase(it);
  return {};
}

}  // namespace headless_backend
}  // namespace vellora::platform
