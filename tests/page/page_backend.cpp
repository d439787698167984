/*
 * Derives every command answer the page tests send from one PageBackend's state. model_info
 * combines a fixed model catalogue with the installed set and the selected models in settings, and
 * onboarding_status is built from that result, so the two always agree. answer_lines gathers all
 * answers into the "answer" lines the harness understands, one per command and one locale line per
 * interface language. Because the harness uses the latest matching answer, sending these lines
 * again after changing a field replaces what the page gets from then on.
 */
#include "page_backend.h"

#include "shell/hotkey.h"
#include "shell/i18n.h"

namespace vellora::testing_support {

using nlohmann::json;

namespace {

// A catalogue model: id, kind ("stt" or "llm") and size in bytes.
struct CatalogueEntry {
  const char* id;
  const char* kind;
  // Sizes exceed 2³¹ (2983944288), so a 32-bit int would overflow.
  long long size;
};

// Entries keep this order within the stt and llm arrays of model_info.
constexpr CatalogueEntry kCatalogue[] = {
    {"small", "stt", 190085487}, {"turbo", "stt", 574041195}, {"large", "stt", 1081000000}, {"gemma", "llm", 2983944288}};

// Carries no "args", so the harness gives it to every call of cmd.
json answer(const std::string& cmd, json value) { return {{"op", "answer"}, {"cmd", cmd}, {"value", std::move(value)}}; }

}  // namespace

json PageBackend::model_info() const {
  json stt = json::array();
  json llm = json::array();
  bool ready = false;
  bool any_stt = false;
  long long disk = 0;
  for (const auto& entry : kCatalogue) {
    const bool speech = std::string(entry.kind) == "stt";
    const bool installed_now = installed.contains(entry.id);
    // A missing setting falls back to "", which matches no id, so nothing of that kind is
    // selected.
    const bool selected = settings.value(speech ? "stt_model" : "llm_model", "") == entry.id;
    json item = {{"id", entry.id},
                 {"installed", installed_now},
                 {"kind", entry.kind},
                 {"selected", selected},
                 {"size_bytes", entry.size}};
    (speech ? stt : llm).push_back(item);
    // With the default installed set, disk is 574041195 + 2983944288 = 3557985483.
    if (installed_now) disk += entry.size;
    if (speech && installed_now) any_stt = true;
    // ready needs the selected speech model installed: removing "turbo" from installed makes it
    // false even if "small" is installed, while any_stt then stays true.
    if (speech && installed_now && selected) ready = true;
  }
  return {{"stt", stt},
          {"llm", llm},
          {"recommended_stt", "turbo"},
          {"disk_used", disk},
          {"ready", ready},
          {"any_stt_installed", any_stt},
          {"device", {{"chip", "Test CPU"}, {"cores", 8}, {"ram_gb", 32}}}};
}

// One model_info call supplies every model-related field, so this status cannot disagree with the
// model_info answer.
json PageBackend::onboarding_status() const {
  const json info = model_info();
  return {{"accessibility_ok", accessibility_granted},
          {"any_stt", info["any_stt_installed"]},
          {"device", info["device"]},
          {"done", settings.value("onboarding_done", false)},
          {"has_model", info["ready"]},
          {"llm", info["llm"]},
          {"mic_ok", mic_granted},
          {"recommended", info["recommended_stt"]},
          {"speech_lang", settings.value("lang", "")},
          {"stt", info["stt"]},
          {"ui_lang", settings.value("ui_lang", "")}};
}

std::vector<json> PageBackend::answer_lines() const {
  std::vector<json> lines;
  const auto languages = i18n::ui_languages();
  json language_list = json::array();
  // Each locale answer carries args {"lang": code}, so a locale call gets only the text of the
  // language it asked for.
  for (const auto& [code, name] : languages) {
    language_list.push_back({code, name});
    json line = answer("locale", std::string(i18n::raw(code)));
    line["args"] = {{"lang", code}};
    lines.push_back(std::move(line));
  }
  lines.push_back(answer("ui_languages", language_list));
  lines.push_back(answer("get_settings", settings));
  lines.push_back(answer("autostart_enabled", settings.value("autostart", false)));
  lines.push_back(answer("permission_statuses",
                         json::array({{{"id", "microphone"}, {"title", "Mikrofon"}, {"reason", "…"},
                                       {"granted", mic_granted}},
                                      {{"id", "accessibility"}, {"title", "Erişilebilirlik"}, {"reason", "…"},
                                       {"granted", accessibility_granted}}})));
  lines.push_back(answer("model_info", model_info()));
  lines.push_back(answer("onboarding_status", onboarding_status()));
  lines.push_back(answer("corrector_available", corrector_available));
  const std::string hotkey = settings.value("hotkey", "");
  // The display form is derived from the stored accelerator, so changing the setting changes both.
  lines.push_back(answer("get_hotkey", {{"accelerator", hotkey}, {"display", hotkey::display(hotkey)}}));
  lines.push_back(answer("models_resident", false));
  lines.push_back(answer("app_info", {{"version", "0.3.0"}}));
  lines.push_back(answer("get_transcript", {{"finals", json::array()}, {"stable", ""}, {"unstable", ""}}));
  lines.push_back(answer("is_dictating", false));
  lines.push_back(answer("copy_diagnostics", "/tmp/vellora.log"));
  // With update_error set, every check_update call is rejected with that text instead of resolved.
  if (update_error) {
    lines.push_back({{"op", "answer"}, {"cmd", "check_update"}, {"error", *update_error}});
  } else {
    lines.push_back(
        answer("check_update", {{"available", false}, {"current", "0.3.0"}, {"latest", nullptr}, {"notes", nullptr}}));
  }
  // Commands that answer nothing.
  for (const char* cmd :
       {"set_theme", "set_ui_lang", "finish_onboarding", "restart_onboarding", "start_dictation", "stop_dictation",
        "set_transcript", "clear_transcript", "set_inject_enabled", "set_keep_models", "set_speech_lang",
        "set_copy_to_clipboard", "open_permission_settings", "select_models", "delete_model", "delete_all_models",
        "download_model", "cancel_download", "open_log_folder", "set_hotkey", "set_autostart"}) {
    // A null value resolves these calls at once; without an answer the harness would hold them.
    lines.push_back(answer(cmd, nullptr));
  }
  return lines;
}

}  // namespace vellora::testing_support
