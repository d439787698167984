#include "platform/autostart_entry.h"

#include "platform/backend.h"

namespace vellora::platform {

namespace linux_backend {
bool autostart_entry_exists(std::string_view id);
Status write_autostart_entry(const AutostartEntry& entry);
Status remove_autostart_entry(std::string_view id);
}  // namespace linux_backend

namespace headless_backend {
bool autostart_entry_exists(std::string_view id);
Status write_autostart_entry(const AutostartEntry& entry);
Status remove_autostart_entry(std::string_view id);
}  // namespace headless_backend

bool autostart_entry_exists(std::string_view id) {
  return backend() == Backend::Headless ? headless_backend::autostart_entry_exists(id)
                                        : linux_backend::autostart_entry_exists(id);
}

Status write_autostart_entry(const AutostartEntry& entry) {
  return backend() == Backend::Headless ? headless_backend::write_autostart_entry(entry)
                                        : linux_backend::write_autostart_entry(entry);
}

Status remove_autostart_entry(std::string_view id) {
  return backend() == Backend::Headless ? headless_backend::remove_autostart_entry(id)
                                        : linux_backend::remove_autostart_entry(id);
}

}  // namespace vellora::platform
