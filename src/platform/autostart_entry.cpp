/*
 * Forwards each autostart call to the autostart service of the back-end in force, which is looked
 * up anew on every call.
 */
#include "platform/autostart_entry.h"

#include "platform/backend.h"

namespace vellora::platform {

bool autostart_entry_exists(std::string_view id) { return backend().autostart.entry_exists(id); }

Status write_autostart_entry(const AutostartEntry& entry) { return backend().autostart.write_entry(entry); }

Status remove_autostart_entry(std::string_view id) { return backend().autostart.remove_entry(id); }

}  // namespace vellora::platform
