// The models the application can use, where their files live, which are
// installed and selected, and the queue that downloads them.
//
//   models::model_info()                    the catalogue as the window shows it
//   models::resolve_model()                 the speech model a new session loads
//   models::select_models(app, "turbo", "off");
//   models::download_model(app, "small");   queued; one worker fetches one at a time
//   models::download_summary()              ("small", 42) while it runs (tray status line)
//
// The settings are never cached: every operation loads them anew. The
// models folder is computed anew by every operation too.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/locked.h"
#include "platform/app.h"
#include "shell/download.h"
#include "shell/settings.h"

namespace vellora::models {

// Speech model or language model; "stt" and "llm" in JSON.
enum class Kind { Stt, Llm };
std::string_view kind_name(Kind kind);

// One row of the built-in catalogue.
struct CatalogEntry {
  std::string_view id;    // used in the settings, commands, events and menu ids
  std::string_view file;  // file name inside the models folder
  std::uint64_t size;     // expected size in bytes (when the manifest gives none)
  Kind kind;
  // Where the model-hosting service keeps the file.
  std::string_view account;
  std::string_view repository;

  // The download address: the model host, then
  // /{account}/{repository}/resolve/main/{file}.
  std::string url() const;
};

inline constexpr std::array<CatalogEntry, 4> CATALOG = {{
    {"small", "ggml-small-q5_1.bin", 190085487, Kind::Stt, "ggerganov", "whisper.cpp"},
    {"turbo", "ggml-large-v3-turbo-q5_0.bin", 574041195, Kind::Stt, "ggerganov", "whisper.cpp"},
    {"large", "ggml-large-v3-q5_0.bin", 1081000000, Kind::Stt, "ggerganov", "whisper.cpp"},
    {"gemma", "gemma-4-E2B-it-IQ4_XS.gguf", 2983944288, Kind::Llm, "unsloth", "gemma-4-E2B-it-GGUF"},
}};

// The row with exactly this id, of either kind; null for any other text.
const CatalogEntry* find(std::string_view id);

// The machine, as the model page and the diagnostics report show it.
struct DeviceInfo {
  std::string chip;
  std::uint64_t ram_gb = 0;  // physical memory in GiB, rounded down
  std::uint32_t cores = 0;   // logical processors

  bool operator==(const DeviceInfo&) const = default;
};

struct ModelItem {
  std::string id;
  Kind kind = Kind::Stt;
  std::uint64_t size_bytes = 0;  // on disk when installed, else the catalogue's
  bool installed = false;
  bool selected = false;

  bool operator==(const ModelItem&) const = default;
};

// The result of the model_info command.
struct ModelInfo {
  DeviceInfo device;
  std::vector<ModelItem> stt;  // speech models, catalogue order
  std::vector<ModelItem> llm;  // language models, catalogue order
  std::string recommended_stt;
  std::uint64_t disk_used = 0;  // .bin, .gguf and .part files in the models folder
  bool ready = false;           // the selected speech model is installed
  bool any_stt_installed = false;

  bool operator==(const ModelInfo&) const = default;
};

// Records in their declared key order (the model_info command's answer).
nlohmann::ordered_json to_json(const DeviceInfo& device);
nlohmann::ordered_json to_json(const ModelItem& item);
nlohmann::ordered_json to_json(const ModelInfo& info);

// The same records as plain values, keys in alphabetical order, for objects
// built in place (the onboarding status).
nlohmann::json to_sorted_json(const DeviceInfo& device);
nlohmann::json to_sorted_json(const std::vector<ModelItem>& items);

// ---- the models folder ----

// The per-application data folder (APP_DIR), once models::init has found it.
std::optional<std::filesystem::path> app_dir();

// APP_DIR/models, or the relative path "models" while APP_DIR is unset.
std::filesystem::path models_dir();

// The entry's file in the models folder.
std::filesystem::path file_path(const CatalogEntry& entry);

// Finds the per-application data folder, creates its "models" folder and
// sets APP_DIR unless it is set already. Without a home folder nothing
// changes.
void init(const platform::AppHandle& app);

// A file of the models folder that counts as model data (disk use,
// deleting everything): its extension is exactly "bin", "gguf" or "part".
bool is_model_data(const std::filesystem::path& path);

// The entry's file is a regular file (symbolic links followed).
bool installed(const CatalogEntry& entry);
// Its length in bytes; 0 when it cannot be read.
std::uint64_t on_disk(const CatalogEntry& entry);

// ---- the machine and the catalogue ----

// `sysctl -n name`: its output, trimmed; none when it cannot run or fails.
std::optional<std::string> sysctl(const std::string& name);

// Chip, memory and cores from three sysctl runs; each falls back on its own
// ("Apple Silicon", 16, 8).
DeviceInfo device();

// "turbo" above 15 GiB, else "small".
std::string recommended_stt(std::uint64_t ram_gb);

ModelInfo model_info();

// The tray's label of an id: "Off", "Small", "Medium", "Large", "LLM", or
// the id itself.
std::string display_name(std::string_view id);

// The speech model a new session loads: the selected one, else the first
// installed speech model, else a development model under bench/models.
std::optional<std::filesystem::path> resolve_model();

// Points VELLORA_CORRECTOR at the selected language model's file when it is
// installed; removes it otherwise ("off", unknown id, missing file).
void apply_env(const Settings& settings);
// apply_env with the settings as saved now, after a change that threads
// may make at once (a selection, a deletion, a finished download): the
// variable always ends up following the latest saved settings.
void apply_saved_env();

// ---- selection and deletion ----

// Saves both ids as given, mirrors the language model into the environment
// and switches the resident models on a worker thread. Returns at once.
void select_models(const platform::AppHandle& app, const std::string& stt, const std::string& llm);

// Removes one model's file; a selected model is deselected first and a
// running session is stopped on a worker thread. Fails for an unknown id
// ("bilinmeyen model: {id}") or a file that cannot be removed.
Status delete_model(const platform::AppHandle& app, const std::string& id);

// Removes every .bin, .gguf and .part file of the models folder and clears
// both selections.
Status delete_all_models(const platform::AppHandle& app);

// Sets tray::MODEL_READY from resolve_model. (The tray rebuilds its menu
// for the model events and the "idle" that follow.)
void update_model_ready();

// After a change of the chosen models, saved already (a deletion, a
// finished download): has the dictation service count it, then releases
// the resident models, at once when nothing loads, records or winds down,
// else on a worker thread of that name once what still uses the earlier
// models has ended (a session that records with them is stopped first when
// `stop_outdated`). Never waits.
void release_unchosen(const platform::AppHandle& app, bool stop_outdated, const char* worker);

// ---- the download queue ----

// The download statics, in the shell state (shell/shell_state.h):
// Downloads waiting, in request order; an id is never in it twice.
Locked<std::deque<std::string>>& QUEUE();
// The download running now.
Locked<std::optional<std::string>>& CURRENT();
// The id whose running download is to stop.
Locked<std::optional<std::string>>& CANCEL();
// A download worker thread exists.
std::atomic<bool>& WORKER();
// The last whole percent of the current download.
std::atomic<std::uint64_t>& LAST_PCT();

// Queues a model that is not installed and starts the worker when none
// runs; returns as soon as the id is queued. An installed model is
// announced as ready at once.
Status download_model(const platform::AppHandle& app, const std::string& id);

// Takes the id out of the queue, stops it when it is running, and removes
// its partial file. Always succeeds.
void cancel_download(const platform::AppHandle& app, const std::string& id);

// The running download's id and percent, for the tray's status line.
std::optional<std::pair<std::string, std::uint64_t>> download_summary();
// How many downloads wait.
std::size_t queued_count();

// Sends "model://queue": the running download, then the waiting ones.
void emit_queue(const platform::AppHandle& app);

bool is_cancelled(std::string_view id);
void clear_cancel();

// One download with the manifest's address, size and digest (the catalogue's
// when it has none), logged when it succeeds.
std::expected<void, download::Failure> download_one(const platform::AppHandle& app, const std::string& id,
                                                    const std::string& url, const std::filesystem::path& destination,
                                                    std::uint64_t size);

}  // namespace vellora::models
