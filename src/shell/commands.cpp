// Commands of the start-up module that belong to no other module: the
// interface language, the theme, the first-run wizard and the login item.
#include "shell/commands.h"

#include <algorithm>

#include "platform/window.h"
#include "shell/autostart.h"
#include "shell/diagnostics.h"
#include "shell/i18n.h"
#include "shell/models.h"
#include "shell/permissions.h"
#include "shell/settings.h"
#include "shell/tray.h"
#include "shell/ui_lang.h"
#include "shell/window.h"

namespace vellora {

std::string locale(const std::optional<std::string>& lang) {
  // With no argument the interface language in force is used, so the window can ask for its
  // current locale without knowing the code.
  return std::string(i18n::raw(lang ? *lang : ui_lang()));
}

nlohmann::json app_info() {
  nlohmann::json out;
  out["version"] = std::string(diagnostics::VERSION);
  return out;
}

void set_theme(const platform::AppHandle& app, const std::string& theme) {
  (void)settings::update([&](Settings& s) { s.theme = theme; });
  // The setting is stored first, whatever happens next; with no window "main" open, only the
  // stored value changes.
  if (auto window = app.get_window("main")) {
    (void)window->set_theme(theme_of(theme));
  }
}

void set_ui_lang(const platform::AppHandle& app, const std::string& lang) {
  (void)settings::update([&](Settings& s) { s.ui_lang = lang; });
  // The language is applied before the tray is rebuilt, so the menu comes out in the new language.
  // The event carries ui_lang(), the code actually in force, rather than the argument.
  apply_ui_lang(lang);
  tray::refresh_menu(app);
  (void)app.emit("ui://language", ui_lang());
}

nlohmann::json onboarding_status() {
  const Settings settings = settings::load();
  const models::ModelInfo info = models::model_info();
  const auto permissions = permissions::statuses();
  // True only when a status with that id exists and is granted; an id missing from the list counts
  // as not granted.
  auto granted = [&](std::string_view id) {
    return std::any_of(permissions.begin(), permissions.end(),
                       [&](const permissions::PermissionStatus& p) { return p.id == id && p.granted; });
  };

  nlohmann::json out;  // keys come out in alphabetical order
  out["done"] = settings.onboarding_done;
  out["has_model"] = info.ready;
  out["any_stt"] = info.any_stt_installed;
  out["recommended"] = info.recommended_stt;
  out["stt"] = models::to_sorted_json(info.stt);
  out["llm"] = models::to_sorted_json(info.llm);
  out["mic_ok"] = granted("microphone");
  out["accessibility_ok"] = granted("accessibility");
  out["device"] = models::to_sorted_json(info.device);
  out["ui_lang"] = settings.ui_lang;
  out["speech_lang"] = settings.lang;
  return out;
}

void finish_onboarding() {
  (void)settings::update([](Settings& s) { s.onboarding_done = true; });
  diagnostics::log("[onboarding] tamamlandı");
}

void restart_onboarding() {
  (void)settings::update([](Settings& s) { s.onboarding_done = false; });
  diagnostics::log("[onboarding] yeniden başlatıldı");
}

Status set_autostart(bool enabled) {
  // Only the message of autostart's error is carried into the new failure.
  if (auto changed = autostart::set_enabled(enabled); !changed) return fail(changed.error().message());
  (void)settings::update([&](Settings& s) { s.autostart = enabled; });
  return {};
}

// Answers from the agent file's presence, not from the stored settings flag, so the two can
// disagree.
bool autostart_enabled() { return autostart::is_enabled(); }

}  // namespace vellora
