// Choosing the models and deleting them: the settings change, the corrector
// variable, and the resident models released (and, when they are kept
// resident, loaded again) off the event-loop thread.
//
// A change of the chosen models is counted by the dictation service
// (models_changed), after it is saved: a session still winding down then
// frees the models chosen away from instead of handing them back, and a
// start that has not loaded yet reads its models again. What stays
// resident follows once nothing uses the earlier models any more.
//
// DictationService::stop waits for the session thread, whose last status
// event needs the event loop, so it never runs on the calling (event-loop)
// thread: model switching runs it on model_switch_worker, and a deletion
// that finds anything still using the models hands it to a worker of its own.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/panic.h"
#include "shell/dictation.h"
#include "shell/dictation_start.h"
#include "shell/models.h"
#include "shell/shell_state.h"
#include "shell/start_inputs.h"
#include "shell/state_flags.h"

namespace vellora::models {
namespace {

namespace fs = std::filesystem;

void print_stop_failure(const Error& error) { fmt::print(stderr, "[models] durdurulamadı: {:#}\n", error); }

// Carries out a selection made at `choice`: a session that still records
// with the models chosen before is stopped, one that was stopped is waited
// for (its flush), then the resident models are released and, when they are
// kept resident, the chosen ones loaded.
void model_switch_worker(const platform::AppHandle& app, std::uint64_t choice) {
  DictationService& service = app.state<AppState>().service;
  (void)service.after_sessions(
      app, choice, /*stop_outdated=*/true,
      [&] {
        service.drop_models();
        dictation::emit_status_unless_busy(app, "idle");
        if (!service.keep_models()) return;
        // No fallback model here: without a speech model nothing is loaded.
        constexpr dictation::StartPath kSwitch{
            .warm_only = true, .failure_line = "[models] yeni model yüklenemedi: ", .error_to_window = true};
        dictation::emit_status_unless_busy(app, "loading");
        if (auto model = resolve_model()) {
          (void)dictation::start_as(app, StartInputs{*model, tray::default_lang(), corrector_model_path()}, kSwitch);
        }
        dictation::emit_status_unless_busy(app, "idle");
      },
      print_stop_failure);

  // Before the event, so that the menu the tray rebuilds for it shows it.
  update_model_ready();
  (void)app.emit("model://selection", "");
}

// Whether deleting the file touches what dictation uses: the settings name
// it, it is loaded (resident, or held by a start or a session), or it is
// what a start would load now (the first installed model included, when the
// selected one is missing).
bool in_use(const platform::AppHandle& app, std::string_view id, const fs::path& path) {
  const Settings current = settings::load();
  if (current.stt_model == id || current.llm_model == id) return true;
  if (app.state<AppState>().service.holds_model(path)) return true;
  const dictation::ModelPaths chosen = chosen_models();
  return chosen.speech == path || chosen.corrector == path;
}

}  // namespace

void update_model_ready() {
  // Looked up inside the lock: of threads that update it at once, the last
  // one looked at the files after every change made before it began.
  std::lock_guard lock(shell_state().models.ready_updating);
  tray::MODEL_READY().store(resolve_model().has_value());
}

void release_unchosen(const platform::AppHandle& app, bool stop_outdated, const char* worker) {
  DictationService& service = app.state<AppState>().service;
  service.models_changed();
  const std::uint64_t choice = service.models_choice();
  if (service.try_now(choice, [&] { service.drop_models(); })) return;
  spawn_detached(worker, [app, choice, stop_outdated] {
    DictationService& svc = app.state<AppState>().service;
    (void)svc.after_sessions(app, choice, stop_outdated, [&] { svc.drop_models(); }, print_stop_failure);
  });
}

void select_models(const platform::AppHandle& app, const std::string& stt, const std::string& llm) {
  (void)settings::update([&](Settings& s) {
    s.stt_model = stt;
    s.llm_model = llm;
  });
  apply_saved_env();
  DictationService& service = app.state<AppState>().service;
  service.models_changed();
  spawn_detached("model_switch_worker", [app, choice = service.models_choice()] { model_switch_worker(app, choice); });
}

Status delete_model(const platform::AppHandle& app, const std::string& id) {
  const CatalogEntry* entry = find(id);
  if (entry == nullptr) return fail(fmt::format("bilinmeyen model: {}", id));

  const fs::path path = file_path(*entry);
  const bool used = in_use(app, id, path);

  // Removed at once, also while a stopping session still uses the loaded
  // model: the engine keeps its own copy in memory, and is freed as the
  // session ends.
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    if (::unlink(path.c_str()) != 0) return fail(os_error_text(errno));
    fmt::print(stderr, "[models] silindi: {}\n", path.string());
  }

  if (used) {
    settings::update([&](Settings& s) {
      if (s.stt_model == id) s.stt_model.clear();
      if (s.llm_model == id) s.llm_model = "off";
    });
    apply_saved_env();
    release_unchosen(app, /*stop_outdated=*/true, "model_delete_stop_worker");
  }
  // Whatever was deleted: the last model file may have gone with it. The
  // tray rebuilds its menu for the "idle" below, or, while a session runs
  // or a start loads, for the status events that end them.
  update_model_ready();
  dictation::emit_status_unless_busy(app, "idle");
  return {};
}

Status delete_all_models(const platform::AppHandle& app) {
  std::vector<fs::path> doomed;
  std::error_code ec;
  for (auto it = fs::directory_iterator(models_dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_model_data(it->path())) doomed.push_back(it->path());
  }
  // Files only: a folder that happens to carry such a name stays.
  for (const auto& path : doomed) ::unlink(path.c_str());

  (void)settings::update([](Settings& s) {
    s.stt_model.clear();
    s.llm_model = "off";
  });
  apply_saved_env();
  release_unchosen(app, /*stop_outdated=*/true, "model_delete_stop_worker");
  update_model_ready();
  (void)app.emit("model://selection", "");
  return {};
}

}  // namespace vellora::models
