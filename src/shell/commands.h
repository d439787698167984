// The functions behind the window's IPC commands that belong to the
// start-up module: the interface language, theme and onboarding commands,
// the dictation commands, and the login-item commands. invoke_handler
// (shell/ipc.h) reads their arguments and answers with their results.
//
// Every command runs on the event-loop thread and returns quickly: work that
// waits (loading models, starting or stopping a session) runs on a worker
// thread of its own and reports through events.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "platform/app.h"
#include "shell/dictation.h"

namespace vellora {

// ---- interface, theme, onboarding

// The locale document of `lang`, else of the interface language in force;
// the English one for a code it does not know.
std::string locale(const std::optional<std::string>& lang);

// {"version": "0.3.0"}.
nlohmann::json app_info();

// Stores the theme as given; the window turns dark for "dark", light for
// "light", and follows the system for anything else.
void set_theme(const platform::AppHandle& app, const std::string& theme);

// Stores the code as given, applies it (unknown codes give English),
// rebuilds the tray menu and emits "ui://language" with the code in force.
void set_ui_lang(const platform::AppHandle& app, const std::string& lang);

// The first-run wizard's view: settings, models and permissions, in one
// object with its keys in alphabetical order.
nlohmann::json onboarding_status();
void finish_onboarding();
void restart_onboarding();

// ---- dictation

bool is_dictating(const platform::AppHandle& app);
// {"finals": [...], "stable": "...", "unstable": "..."}.
nlohmann::json get_transcript(const platform::AppHandle& app);
void set_transcript(const platform::AppHandle& app, const std::string& text);
void clear_transcript(const platform::AppHandle& app);

// Stores the language (the argument, else the default speech language) and,
// when the speech model file exists, emits "loading" and starts
// start_dictation_worker; otherwise emits "idle" and the missing-model
// error.
void start_dictation(const platform::AppHandle& app, const std::optional<std::string>& lang);
// Clears the running flag and starts stop_dictation_worker, which stops
// that session and no later one.
void stop_dictation(const platform::AppHandle& app);

void set_keep_models(const platform::AppHandle& app, bool enabled);
void set_speech_lang(const std::string& lang);
void set_inject_enabled(const platform::AppHandle& app, bool enabled);
void set_copy_to_clipboard(bool enabled);
// Errors when the desktop's opener cannot be started.
Status open_permission_settings(const std::string& id);

// The workers' bodies.
void start_dictation_worker(const platform::AppHandle& app, const StartInputs& inputs);
void stop_dictation_worker(const platform::AppHandle& app, const dictation::StopRequest& request);
void keep_models_warm_worker(const platform::AppHandle& app);

// ---- login item

// Writes or removes the login item, and only when that worked stores the
// choice in the settings.
Status set_autostart(bool enabled);
bool autostart_enabled();

}  // namespace vellora
