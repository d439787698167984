// Choosing the models and deleting them: the settings change, the corrector
// variable, and the resident models released (and, when they are kept
// resident, loaded again) off the event-loop thread.
//
// DictationService::stop waits for the session thread, whose last status
// event needs the event loop, so it never runs on the calling (event-loop)
// thread: model switching runs it on model_switch_worker, and a deletion
// that finds a session running hands it to a worker of its own.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/panic.h"
#include "shell/dictation.h"
#include "shell/dictation_start.h"
#include "shell/models.h"
#include "shell/state_flags.h"

namespace vellora::models {
namespace {

namespace fs = std::filesystem;

void stop_logged(DictationService& service, const platform::AppHandle& app,
                 const dictation::StopRequest& request) {
  if (auto stopped = service.stop(app, request); !stopped) {
    fmt::print(stderr, "[models] durdurulamadı: {:#}\n", stopped.error());
  }
}

void model_switch_worker(const platform::AppHandle& app) {
  DictationService& service = app.state<AppState>().service;
  if (service.is_running()) stop_logged(service, app, service.request_stop());
  service.drop_models();
  dictation::emit_status_unless_busy(app, "idle");

  if (service.keep_models()) {
    // No fallback model here: without a speech model nothing is loaded.
    constexpr dictation::StartPath kSwitch{
        .warm_only = true, .failure_line = "[models] yeni model yüklenemedi: ", .error_to_window = true};
    dictation::emit_status_unless_busy(app, "loading");
    if (auto model = resolve_model()) {
      (void)dictation::start_as(app, StartInputs{*model, tray::default_lang(), corrector_model_path()}, kSwitch);
    }
    dictation::emit_status_unless_busy(app, "idle");
  }

  // Before the event, so that the menu the tray rebuilds for it shows it.
  update_model_ready();
  (void)app.emit("model://selection", "");
}

// Releases the resident models: here when no session runs, else after
// stopping the session on a worker, without waiting for it.
void release_models(const platform::AppHandle& app) {
  DictationService& service = app.state<AppState>().service;
  if (!service.is_running()) {
    service.drop_models();
    return;
  }
  // The session running now, and no later one, is stopped.
  spawn_detached("model_delete_stop_worker", [app, request = service.request_stop()] {
    DictationService& svc = app.state<AppState>().service;
    stop_logged(svc, app, request);
    svc.drop_models();
  });
}

}  // namespace

void update_model_ready() { tray::MODEL_READY().store(resolve_model().has_value()); }

void select_models(const platform::AppHandle& app, const std::string& stt, const std::string& llm) {
  const Settings chosen = settings::update([&](Settings& s) {
    s.stt_model = stt;
    s.llm_model = llm;
  });
  apply_env(chosen);
  spawn_detached("model_switch_worker", [app] { model_switch_worker(app); });
}

Status delete_model(const platform::AppHandle& app, const std::string& id) {
  const CatalogEntry* entry = find(id);
  if (entry == nullptr) return fail(fmt::format("bilinmeyen model: {}", id));

  const Settings current = settings::load();
  const bool in_use = current.stt_model == id || current.llm_model == id;
  if (in_use) release_models(app);

  // Removed at once, also while a stopping session still uses the loaded
  // model: the engine keeps its own copy in memory.
  const fs::path path = file_path(*entry);
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    if (::unlink(path.c_str()) != 0) return fail(os_error_text(errno));
    fmt::print(stderr, "[models] silindi: {}\n", path.string());
  }

  if (in_use) {
    settings::update([&](Settings& s) {
      if (s.stt_model == id) s.stt_model.clear();
      if (s.llm_model == id) s.llm_model = "off";
    });
    apply_env(settings::load());
    // The tray rebuilds its menu for the "idle" below.
    update_model_ready();
  }
  dictation::emit_status_unless_busy(app, "idle");
  return {};
}

Status delete_all_models(const platform::AppHandle& app) {
  release_models(app);

  std::vector<fs::path> doomed;
  std::error_code ec;
  for (auto it = fs::directory_iterator(models_dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_model_data(it->path())) doomed.push_back(it->path());
  }
  // Files only: a folder that happens to carry such a name stays.
  for (const auto& path : doomed) ::unlink(path.c_str());

  const Settings cleared = settings::update([](Settings& s) {
    s.stt_model.clear();
    s.llm_model = "off";
  });
  apply_env(cleared);
  tray::MODEL_READY().store(false);
  (void)app.emit("model://selection", "");
  return {};
}

}  // namespace vellora::models
