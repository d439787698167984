/*
 * Builds the two permission rows the window shows, each with a Turkish title and reason for the
 * user and a granted flag read from the system at call time. It also turns a row into an ordered
 * JSON object and opens the privacy pane that matches an identifier.
 */
#include "shell/permissions.h"

#include "audio/recent_availability.h"
#include "platform/accessibility.h"
#include "platform/system_tools.h"

namespace vellora::permissions {

nlohmann::ordered_json to_json(const PermissionStatus& status) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["id"] = status.id;
  object["title"] = status.title;
  object["reason"] = status.reason;
  object["granted"] = status.granted;
  return object;
}

std::vector<PermissionStatus> statuses() {
  std::vector<PermissionStatus> rows;
  rows.push_back({"microphone", "Mikrofon", "Konuşmanızı dinleyip metne çevirmek için gerekli.",
                  audio::recent_input_device_available()});
  rows.push_back({"accessibility", "Erişilebilirlik",
                  "Yazdığınız metni imlecin olduğu uygulamaya aktarmak için gerekli.",
                  platform::accessibility_trusted()});
  return rows;
}

Status open_settings(std::string_view id) {
  const std::string_view pane = id == "microphone" ? kMicrophonePane : kAccessibilityPane;
  // The pane URL is the opener's only argument, and the Status reports only whether the opener
  // could be started.
  return platform::start_tool("open", {std::string(pane)});
}

}  // namespace vellora::permissions
