/*
 * Keeps the program's environment changes in a locked map over the process environment. set and
 * unset touch only the map; get reads the map first, then the process. snapshot merges both into a
 * null-terminated NAME=VALUE array. Only set_process_environment writes the real environment.
 */
#include "core/env.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/text.h"

extern char** environ;

namespace vellora::env {
namespace {

struct OwnValues {
  std::shared_mutex mutex;
  // Set values, and none for a variable the program unset.
  std::map<std::string, std::optional<std::string>, std::less<>> values;
};

// Never destroyed: detached threads may still read it while the process ends.
OwnValues& own() {
  static auto* values = new OwnValues;
  return *values;
}

// An entry splits at its first '=', so a name holding one could not be found again.
bool valid_name(std::string_view name) { return !name.empty() && name.find('=') == std::string_view::npos; }

}  // namespace

std::optional<std::string> get(const char* name) {
  OwnValues& o = own();
  std::shared_lock guard(o.mutex);
  // A map entry wins even when it holds none: an unset variable reads as absent while the process
  // still has it.
  if (auto it = o.values.find(std::string_view(name)); it != o.values.end()) return it->second;
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> get_text(const char* name) {
  auto value = get(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool set(const char* name, std::string_view value) {
  // A value with a NUL byte is refused, since the C string entry would end there.
  if (!valid_name(name) || value.find('\0') != std::string_view::npos) return false;
  OwnValues& o = own();
  std::unique_lock guard(o.mutex);
  o.values.insert_or_assign(std::string(name), std::string(value));
  return true;
}

void unset(const char* name) {
  if (!valid_name(name)) return;
  OwnValues& o = own();
  std::unique_lock guard(o.mutex);
  o.values.insert_or_assign(std::string(name), std::nullopt);
}

Snapshot::Snapshot(std::vector<std::string> entries) : entries_(std::move(entries)) {
  // One pointer per entry plus a closing null, as environ is laid out.
  pointers_.reserve(entries_.size() + 1);
  for (auto& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

Snapshot snapshot() {
  OwnValues& o = own();
  std::shared_lock guard(o.mutex);
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Process entries the map sets or unsets are left out; the map's set values follow.
    if (!o.values.contains(text.substr(0, text.find('=')))) entries.emplace_back(text);
  }
  for (const auto& [name, value] : o.values) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return Snapshot(std::move(entries));
}

void set_process_environment(const char* name, const std::optional<std::string>& value) {
  OwnValues& o = own();
  std::unique_lock guard(o.mutex);
  // The map entry goes first, so it no longer hides the new process value.
  if (auto it = o.values.find(std::string_view(name)); it != o.values.end()) o.values.erase(it);
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace vellora::env
