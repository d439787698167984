/*
 * Dispatches the window's IPC commands through a fixed table of names and capture-free handlers.
 * invoke_handler scans the table for the request's command name and runs its handler. The handler
 * reads its arguments through Args, calls into the shell's modules and answers through the
 * request's reply. A missing or mistyped argument is rejected by Args itself, and the handler then
 * returns without calling anything. Results built as ordered_json keep insertion order, while
 * plain json objects come out with sorted keys.
 */
#include "shell/ipc.h"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/corrector.h"
#include "shell/async_runtime.h"
#include "shell/commands.h"
#include "shell/diagnostics.h"
#include "shell/diagnostics_report.h"
#include "shell/dictation.h"
#include "shell/hotkey.h"
#include "shell/i18n.h"
#include "shell/models.h"
#include "shell/permissions.h"
#include "shell/settings.h"
#include "shell/updater.h"

namespace vellora {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::AppHandle;
using platform::InvokeRequest;

// Reads a command's arguments. The first bad one answers the request with
// the argument error; the reader then gives none and the command must not
// run.
class Args {
 public:
  // Keeps a reference to the request, so an Args must not outlive the handler call it was made in.
  explicit Args(InvokeRequest& request) : request_(request) {}

  // A required string: an absent or non-string value is rejected with the JSON type name in the
  // message, for example "expected a string, found number" for 3.
  std::optional<std::string> text(const char* key) {
    const json* value = find(key);
    if (value == nullptr) return reject(key, "missing required key");
    if (!value->is_string()) return reject(key, std::string("expected a string, found ") + value->type_name());
    return value->get<std::string>();
  }

  // Absent or null: the inner value is none.
  std::optional<std::optional<std::string>> optional_text(const char* key) {
    // The outer optional is empty only after a rejection; {"lang": null} and a missing lang key
    // both give an engaged outer optional holding an empty inner value.
    const json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return reject(key, std::string("expected a string or null, found ") + value->type_name());
    return std::optional<std::string>(value->get<std::string>());
  }

  // A required boolean; a string such as "true" is rejected, not converted.
  std::optional<bool> boolean(const char* key) {
    const json* value = find(key);
    if (value == nullptr) return reject(key, "missing required key");
    if (!value->is_boolean()) return reject(key, std::string("expected a boolean, found ") + value->type_name());
    return value->get<bool>();
  }

 private:
  const json* find(const char* key) const {
    // Arguments that are not an object (null, an array) behave as if every key were absent: text
    // and boolean reject, and optional_text gives an empty inner value.
    if (!request_.args.is_object()) return nullptr;
    auto it = request_.args.find(key);
    return it == request_.args.end() ? nullptr : &*it;
  }

  // Answers the request with the shell's argument error, then returns nullopt, so each reader can
  // reject and yield nothing in one return statement.
  std::nullopt_t reject(const char* key, const std::string& problem) {
    request_.reply.reject(platform::argument_error(request_.command, key, problem));
    return std::nullopt;
  }

  InvokeRequest& request_;
};

void answer_null(const InvokeRequest& r) { r.reply.resolve(nullptr); }

// Maps a Status onto one answer: success resolves null, and failure rejects with the error's
// message as a plain string.
void answer(const InvokeRequest& r, const Status& status) {
  if (status) {
    r.reply.resolve(nullptr);
  } else {
    r.reply.reject(status.error().message());
  }
}

using Run = void (*)(const AppHandle& app, InvokeRequest& request);

// A handler is a plain function pointer, so every table entry must be a lambda with no captures;
// whatever state it needs comes in through the app and request arguments.
struct Command {
  std::string_view name;
  Run run;
};

// The table, in the window's documented order.
const std::array<Command, COMMAND_COUNT> kCommands = {{
    {"locale",
     [](const AppHandle&, InvokeRequest& r) {
       // An absent or null lang is passed to locale as an empty optional.
       auto lang = Args(r).optional_text("lang");
       // The reply has already been rejected, so returning here keeps the request answered exactly
       // once; every handler below follows the same pattern.
       if (!lang) return;
       r.reply.resolve(locale(*lang));
     }},
    {"app_info", [](const AppHandle&, InvokeRequest& r) { r.reply.resolve(app_info()); }},
    {"set_theme",
     [](const AppHandle& app, InvokeRequest& r) {
       auto theme = Args(r).text("theme");
       if (!theme) return;
       set_theme(app, *theme);
       answer_null(r);
     }},
    {"set_ui_lang",
     [](const AppHandle& app, InvokeRequest& r) {
       auto lang = Args(r).text("lang");
       if (!lang) return;
       set_ui_lang(app, *lang);
       answer_null(r);
     }},
    {"onboarding_status", [](const AppHandle&, InvokeRequest& r) { r.reply.resolve(onboarding_status()); }},
    {"finish_onboarding",
     [](const AppHandle&, InvokeRequest& r) {
       finish_onboarding();
       answer_null(r);
     }},
    {"restart_onboarding",
     [](const AppHandle&, InvokeRequest& r) {
       restart_onboarding();
       answer_null(r);
     }},
    {"get_settings",
     [](const AppHandle&, InvokeRequest& r) { r.reply.resolve_ordered(settings::to_json(settings::load())); }},
    {"model_info", [](const AppHandle&, InvokeRequest& r) { r.reply.resolve_ordered(models::to_json(models::model_info())); }},
    {"ui_languages",
     [](const AppHandle&, InvokeRequest& r) {
       json pairs = json::array();
       // Each language becomes a two-element [code, name] array, in the order ui_languages yields
       // them.
       for (auto& [code, name] : i18n::ui_languages()) pairs.push_back(json::array({code, name}));
       r.reply.resolve(pairs);
     }},
    {"recent_logs", [](const AppHandle&, InvokeRequest& r) { r.reply.resolve(diagnostics::recent_logs()); }},
    {"copy_diagnostics", [](const AppHandle&, InvokeRequest& r) { r.reply.resolve(diagnostics::copy_diagnostics()); }},
    {"corrector_available",
     [](const AppHandle&, InvokeRequest& r) { r.reply.resolve(corrector::find_llama_server().has_value()); }},
    {"models_resident",
     [](const AppHandle& app, InvokeRequest& r) { r.reply.resolve(dictation::service(app).models_resident()); }},
    {"inject_enabled",
     [](const AppHandle& app, InvokeRequest& r) { r.reply.resolve(dictation::service(app).inject_enabled()); }},
    {"toggle_dictation",
     [](const AppHandle& app, InvokeRequest& r) {
       // Answered null as soon as toggle_dictation returns; the outcome of the toggle is not part
       // of the reply.
       hotkey::toggle_dictation(app);
       answer_null(r);
     }},
    {"is_dictating", [](const AppHandle& app, InvokeRequest& r) { r.reply.resolve(is_dictating(app)); }},
    {"start_dictation",
     [](const AppHandle& app, InvokeRequest& r) {
       // An absent or null lang reaches start_dictation as an empty optional.
       auto lang = Args(r).optional_text("lang");
       if (!lang) return;
       start_dictation(app, *lang);
       answer_null(r);
     }},
    {"stop_dictation",
     [](const AppHandle& app, InvokeRequest& r) {
       stop_dictation(app);
       answer_null(r);
     }},
    {"get_transcript", [](const AppHandle& app, InvokeRequest& r) { r.reply.resolve(get_transcript(app)); }},
    {"set_transcript",
     [](const AppHandle& app, InvokeRequest& r) {
       // The text is passed on as given, without trimming, and an empty string is an accepted
       // argument.
       auto text = Args(r).text("text");
       if (!text) return;
       set_transcript(app, *text);
       answer_null(r);
     }},
    {"clear_transcript",
     [](const AppHandle& app, InvokeRequest& r) {
       clear_transcript(app);
       answer_null(r);
     }},
    {"set_inject_enabled",
     [](const AppHandle& app, InvokeRequest& r) {
       auto enabled = Args(r).boolean("enabled");
       if (!enabled) return;
       set_inject_enabled(app, *enabled);
       answer_null(r);
     }},
    {"set_keep_models",
     [](const AppHandle& app, InvokeRequest& r) {
       auto enabled = Args(r).boolean("enabled");
       if (!enabled) return;
       set_keep_models(app, *enabled);
       answer_null(r);
     }},
    {"set_speech_lang",
     [](const AppHandle&, InvokeRequest& r) {
       auto lang = Args(r).text("lang");
       if (!lang) return;
       set_speech_lang(*lang);
       answer_null(r);
     }},
    {"set_copy_to_clipboard",
     [](const AppHandle&, InvokeRequest& r) {
       auto enabled = Args(r).boolean("enabled");
       if (!enabled) return;
       set_copy_to_clipboard(*enabled);
       answer_null(r);
     }},
    {"open_permission_settings",
     [](const AppHandle&, InvokeRequest& r) {
       auto id = Args(r).text("id");
       if (!id) return;
       // The Status of open_permission_settings decides the answer, so a failure it reports comes
       // back as a rejection with its message.
       answer(r, open_permission_settings(*id));
     }},
    {"permission_statuses",
     [](const AppHandle&, InvokeRequest& r) {
       // ordered_json keeps each status object's keys in the order permissions::to_json inserts
       // them.
       ordered_json list = ordered_json::array();
       for (const auto& status : permissions::statuses()) list.push_back(permissions::to_json(status));
       r.reply.resolve_ordered(list);
     }},
    {"select_models",
     [](const AppHandle& app, InvokeRequest& r) {
       Args args(r);
       // stt is read before llm. If stt is rejected, the handler returns before llm is read, so a
       // request with both keys bad gets a single rejection that names stt.
       auto stt = args.text("stt");
       if (!stt) return;
       auto llm = args.text("llm");
       if (!llm) return;
       models::select_models(app, *stt, *llm);
       answer_null(r);
     }},
    {"delete_model",
     [](const AppHandle& app, InvokeRequest& r) {
       auto id = Args(r).text("id");
       if (!id) return;
       answer(r, models::delete_model(app, *id));
     }},
    {"delete_all_models", [](const AppHandle& app, InvokeRequest& r) { answer(r, models::delete_all_models(app)); }},
    {"download_model",
     [](const AppHandle& app, InvokeRequest& r) {
       auto id = Args(r).text("id");
       if (!id) return;
       answer(r, models::download_model(app, *id));
     }},
    {"cancel_download",
     [](const AppHandle& app, InvokeRequest& r) {
       auto id = Args(r).text("id");
       if (!id) return;
       // The outcome of cancel_download is not part of the answer; the reply is always null once
       // it returns.
       models::cancel_download(app, *id);
       answer_null(r);
     }},
    {"open_log_folder", [](const AppHandle&, InvokeRequest& r) { answer(r, diagnostics::open_log_folder()); }},
    {"get_hotkey", [](const AppHandle&, InvokeRequest& r) { r.reply.resolve(hotkey::get_hotkey()); }},
    {"set_hotkey",
     [](const AppHandle& app, InvokeRequest& r) {
       auto accelerator = Args(r).text("accelerator");
       if (!accelerator) return;
       answer(r, hotkey::set_hotkey(app, *accelerator));
     }},
    {"set_autostart",
     [](const AppHandle&, InvokeRequest& r) {
       auto enabled = Args(r).boolean("enabled");
       if (!enabled) return;
       answer(r, set_autostart(*enabled));
     }},
    {"autostart_enabled", [](const AppHandle&, InvokeRequest& r) { r.reply.resolve(autostart_enabled()); }},
    {"check_update",
     [](const AppHandle& app, InvokeRequest& r) {
       // The handler returns at once without answering. The spawned task holds its own copies of
       // the app handle and the reply and answers from the runtime, so the event-loop thread is
       // not held while the update check runs.
       async_runtime::spawn([app, reply = r.reply] {
         auto status = updater::check_update(app);
         if (status) {
           reply.resolve_ordered(updater::to_json(*status));
         } else {
           reply.reject(status.error().message());
         }
       });
     }},
    {"install_update",
     [](const AppHandle& app, InvokeRequest& r) {
       async_runtime::spawn([app, reply = r.reply] {
         // On success the application restarts into the new release and
         // the call is never answered; an updater that returns instead
         // (no restart) answers null.
         auto installed = updater::install_update(app);
         if (installed) {
           reply.resolve(nullptr);
         } else {
           reply.reject(installed.error().message());
         }
       });
     }},
    {"update_info", [](const AppHandle&, InvokeRequest& r) { r.reply.resolve(updater::update_info()); }},
}};

// Built once during static initialisation. kCommands is defined earlier in this file, so it is
// already initialised when this lambda reads it.
const std::array<std::string_view, COMMAND_COUNT> kNames = [] {
  std::array<std::string_view, COMMAND_COUNT> names{};
  for (std::size_t i = 0; i < COMMAND_COUNT; ++i) names[i] = kCommands[i].name;
  return names;
}();

}  // namespace

// The reference stays valid for the whole run, since kNames is a namespace-scope constant.
const std::array<std::string_view, COMMAND_COUNT>& command_names() { return kNames; }

bool invoke_handler(const AppHandle& app, InvokeRequest& request) {
  // string_view's == compares the lengths first, then the bytes; nothing is
  // allocated for a name that matches no command.
  const std::string_view name = request.command;
  // A linear scan of the 41 entries: the first entry with a matching name runs, so a repeated name
  // would never reach its later entry.
  for (const Command& command : kCommands) {
    if (command.name == name) {
      command.run(app, request);
      return true;
    }
  }
  // No handler ran and nothing has been answered.
  return false;
}

}  // namespace vellora
