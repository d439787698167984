// The window's dictation commands. Each returns at once: starting,
// stopping and warming up run on worker threads of their own, and their
// outcome reaches the window through "dictation://" events.
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/env.h"
#include "core/panic.h"
#include "shell/commands.h"
#include "shell/dictation.h"
#include "shell/permissions.h"
#include "shell/settings.h"
#include "shell/start_inputs.h"
#include "shell/tray.h"

namespace vellora {
bool is_dictating(const platform::AppHandle& app) { return dictation::service(app).is_running(); }

nlohmann::json get_transcript(const platform::AppHandle& app) {
  const TranscriptState transcript = dictation::service(app).transcript();
  nlohmann::json out;
  out["finals"] = transcript.finals;
  out["stable"] = transcript.stable;
  out["unstable"] = transcript.unstable;
  return out;
}

void set_transcript(const platform::AppHandle& app, const std::string& text) { dictation::service(app).set_transcript(text); }

void clear_transcript(const platform::AppHandle& app) { dictation::service(app).clear(); }

void start_dictation(const platform::AppHandle& app, const std::optional<std::string>& lang) {
  std::string language = lang ? *lang : tray::default_lang();
  StartInputs inputs = window_start_inputs(app, language);
  (void)settings::update([&](Settings& s) { s.lang = language; });

  std::error_code ec;
  if (!std::filesystem::is_regular_file(inputs.model, ec)) {
    dictation::emit_status(app, "idle");
    (void)app.emit("dictation://error", tray::missing_model_error());
    return;
  }
  dictation::emit_status(app, "loading");
  spawn_detached("start_dictation_worker", [app, inputs = std::move(inputs)] { start_dictation_worker(app, inputs); });
}

void start_dictation_worker(const platform::AppHandle& app, const StartInputs& inputs) {
  constexpr dictation::StartPath kCommand{
      .failure_line = "[cmd] başlatma hatası: ", .idle_on_failure = true, .error_to_window = true};
  (void)dictation::start_as(app, inputs, kCommand);
}

void stop_dictation(const platform::AppHandle& app) {
  auto request = dictation::service(app).request_stop();
  spawn_detached("stop_dictation_worker", [app, request] { stop_dictation_worker(app, request); });
}

void stop_dictation_worker(const platform::AppHandle& app, const dictation::StopRequest& request) {
  auto stopped = dictation::service(app).stop(app, request);
  if (!stopped) {
    fmt::print(stderr, "[cmd] durdurma hatası: {:#}\n", stopped.error());
    (void)app.emit("dictation://error", stopped.error().long_form());
  }
}

void set_keep_models(const platform::AppHandle& app, bool enabled) {
  auto& service = dictation::service(app);
  service.set_keep_models(enabled);
  (void)settings::update([&](Settings& s) { s.keep_models = enabled; });
  if (enabled) {
    spawn_detached("keep_models_warm_worker", [app] { keep_models_warm_worker(app); });
  } else {
    service.drop_models();
  }
}

void keep_models_warm_worker(const platform::AppHandle& app) {
  auto& service = dictation::service(app);
  // The window hears of a failure only through the "idle" that ends it.
  constexpr dictation::StartPath kKeepResident{.warm_only = true,
                                               .failure_line = "[settings] modeller yüklenemedi: ",
                                               .success_line = "[settings] modeller belleğe alındı"};
  // A stopped session still winding down hands its models back first. While
  // a session records (or a start loads for one), its own engine and
  // corrector go back to their slots when it ends (keep-resident is on
  // now): loading a second pair would only cost memory, and "loading"/"idle"
  // would put the tray into the idle state in the middle of the recording.
  (void)service.after_sessions(app, service.models_choice(), /*stop_outdated=*/false, [&] {
    dictation::emit_status(app, "loading");
    (void)dictation::start_as(app, gather_start_inputs(app), kKeepResident);
    dictation::emit_status_unless_busy(app, "idle");
  });
}

void set_speech_lang(const std::string& lang) {
  (void)env::set("VELLORA_LANG", lang);
  (void)settings::update([&](Settings& s) { s.lang = lang; });
}

void set_inject_enabled(const platform::AppHandle& app, bool enabled) {
  dictation::service(app).set_inject_enabled(enabled);
  (void)settings::update([&](Settings& s) { s.inject_enabled = enabled; });
}

void set_copy_to_clipboard(bool enabled) {
  (void)settings::update([&](Settings& s) { s.copy_to_clipboard = enabled; });
}

Status open_permission_settings(const std::string& id) { return permissions::open_settings(id); }

}  // namespace vellora
