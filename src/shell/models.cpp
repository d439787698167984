// The catalogue, the models folder, the machine description and the choice
// of the speech model to load.
#include "shell/models.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/env.h"
#include "core/text.h"
#include "platform/system_tools.h"
#include "shell/hosts.h"
#include "shell/shell_state.h"

namespace vellora::models {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Development models, relative to the working directory, for runs from the
// source tree before any model was downloaded.
constexpr std::array<std::string_view, 3> kDevelopmentModels = {
    "bench/models/ggml-large-v3-turbo-q5_0.bin",
    "../bench/models/ggml-large-v3-turbo-q5_0.bin",
    "../../bench/models/ggml-large-v3-turbo-q5_0.bin",
};

// Any filesystem error, a missing path included, yields false instead of throwing, so a missing
// models folder reads as "not installed".
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

ModelItem item_for(const CatalogEntry& entry, const Settings& settings) {
  const bool is_installed = installed(entry);
  // The selected flag compares against the setting of the entry's own kind, so "gemma" is checked
  // against llm_model and "small" against stt_model.
  const std::string& chosen = entry.kind == Kind::Stt ? settings.stt_model : settings.llm_model;
  // An installed entry reports its real length, or 0 when the size cannot be read; one not
  // installed reports the catalogue's expected size.
  return ModelItem{std::string(entry.id), entry.kind, is_installed ? on_disk(entry) : entry.size, is_installed,
                   entry.id == chosen};
}

}  // namespace

std::string_view kind_name(Kind kind) { return kind == Kind::Stt ? "stt" : "llm"; }

std::string CatalogEntry::url() const {
  // For "small" this gives the host followed by
  // /ggerganov/whisper.cpp/resolve/main/ggml-small-q5_1.bin.
  return fmt::format("{}/{}/{}/resolve/main/{}", hosts::model_host(), account, repository, file);
}

const CatalogEntry* find(std::string_view id) {
  // A linear scan in catalogue order; ids are compared exactly, so "Small" or "" find nothing.
  for (const auto& entry : CATALOG) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// ---- JSON ----

ordered_json to_json(const DeviceInfo& device) {
  ordered_json j;
  j["chip"] = device.chip;
  j["ram_gb"] = device.ram_gb;
  j["cores"] = device.cores;
  return j;
}

ordered_json to_json(const ModelItem& item) {
  ordered_json j;
  j["id"] = item.id;
  j["kind"] = kind_name(item.kind);
  j["size_bytes"] = item.size_bytes;
  j["installed"] = item.installed;
  j["selected"] = item.selected;
  return j;
}

ordered_json to_json(const ModelInfo& info) {
  auto list = [](const std::vector<ModelItem>& items) {
    ordered_json a = ordered_json::array();
    for (const auto& item : items) a.push_back(to_json(item));
    return a;
  };
  ordered_json j;
  j["device"] = to_json(info.device);
  j["stt"] = list(info.stt);
  j["llm"] = list(info.llm);
  j["recommended_stt"] = info.recommended_stt;
  j["disk_used"] = info.disk_used;
  j["ready"] = info.ready;
  j["any_stt_installed"] = info.any_stt_installed;
  return j;
}

// A plain json object keeps its keys sorted, whatever order they came in.
json to_sorted_json(const DeviceInfo& device) { return json(to_json(device)); }

json to_sorted_json(const std::vector<ModelItem>& items) {
  json a = json::array();
  for (const auto& item : items) a.push_back(json(to_json(item)));
  return a;
}

// ---- the models folder ----

std::optional<fs::path> app_dir() { return *shell_state().models.app_dir.lock(); }

fs::path models_dir() {
  // The locked value is copied out, so the lock is released before the path is joined.
  if (auto dir = app_dir()) return *dir / "models";
  return "models";
}

fs::path file_path(const CatalogEntry& entry) { return models_dir() / entry.file; }

void init(const platform::AppHandle& app) {
  // The shell's per-application data folder; without one (no home folder),
  // every path stays relative to the working directory.
  auto data_dir = app.app_data_dir();
  if (!data_dir) return;
  std::error_code ec;
  // The error is ignored; a folder that could not be made shows up later as a failed listing or
  // download.
  fs::create_directories(*data_dir / "models", ec);  // mode 0777 under the umask; a failure shows later
  auto dir = shell_state().models.app_dir.lock();
  // The first init that finds a folder wins; later calls leave APP_DIR as it is.
  if (!dir->has_value()) *dir = *data_dir;
}

bool is_model_data(const fs::path& path) {
  const auto ext = path.extension();
  // Only the last extension counts, so "ggml-small-q5_1.bin.part" matches through ".part".
  return ext == ".bin" || ext == ".gguf" || ext == ".part";
}

bool installed(const CatalogEntry& entry) { return is_file(file_path(entry)); }

std::uint64_t on_disk(const CatalogEntry& entry) {
  std::error_code ec;
  const auto size = fs::file_size(file_path(entry), ec);
  // A missing or unreadable file counts as 0 bytes rather than failing.
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// ---- the machine and the catalogue ----

std::optional<std::string> sysctl(const std::string& name) {
  auto output = platform::run_tool("sysctl", {"-n", name});
  // None both when the tool cannot be started and when it exits with a failure status.
  if (!output || !output->status.success()) return std::nullopt;
  // Trimming removes the newline that sysctl prints after the value.
  return std::string(text::trim(text::to_valid_utf8(output->out)));
}

DeviceInfo device() {
  DeviceInfo info;
  info.chip = sysctl("machdep.cpu.brand_string").value_or("Apple Silicon");

  info.ram_gb = 16;
  if (auto memsize = sysctl("hw.memsize")) {
    // Shifting by 30 divides by 2^30, rounding down: 17179869184 bytes gives 16.
    if (auto bytes = text::parse_u64(*memsize)) info.ram_gb = *bytes >> 30;
  }

  info.cores = 8;
  if (auto ncpu = sysctl("hw.ncpu")) {
    // A value that fails to parse, or is larger than uint32 max, keeps the default of 8.
    if (auto n = text::parse_u64(*ncpu); n && *n <= std::numeric_limits<std::uint32_t>::max()) {
      info.cores = static_cast<std::uint32_t>(*n);
    }
  }
  return info;
}

std::string recommended_stt(std::uint64_t ram_gb) { return ram_gb > 15 ? "turbo" : "small"; }

ModelInfo model_info() {
  ModelInfo info;
  info.device = device();
  const Settings settings = settings::load();

  std::error_code ec;
  // The walk stops at the first error, so a missing models folder leaves disk_used at 0.
  for (auto it = fs::directory_iterator(models_dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_model_data(it->path())) continue;
    std::error_code size_ec;
    const auto size = fs::file_size(it->path(), size_ec);
    // A file whose size cannot be read is skipped, not counted as 0 or failed.
    if (!size_ec) info.disk_used += static_cast<std::uint64_t>(size);
  }

  for (const auto& entry : CATALOG) {
    (entry.kind == Kind::Stt ? info.stt : info.llm).push_back(item_for(entry, settings));
  }
  // Derived from the items rather than from another look at the disk, so
  // that a download finishing meanwhile cannot make the answer disagree
  // with itself.
  auto selected_installed = [&](const std::vector<ModelItem>& items) {
    return std::ranges::any_of(items, [&](const ModelItem& item) {
      return item.id == settings.stt_model && item.installed;
    });
  };
  info.ready = selected_installed(info.stt) || selected_installed(info.llm);
  info.any_stt_installed = std::ranges::any_of(info.stt, &ModelItem::installed);
  // With 16 GiB the answer is "turbo"; with 15 it is "small".
  info.recommended_stt = recommended_stt(info.device.ram_gb);
  return info;
}

std::string display_name(std::string_view id) {
  if (id == "off") return "Off";
  if (id == "small") return "Small";
  if (id == "turbo") return "Medium";
  if (id == "large") return "Large";
  if (id == "gemma") return "LLM";
  return std::string(id);
}

std::optional<fs::path> resolve_model() {
  const Settings settings = settings::load();
  // An empty or unknown stt_model, or one whose file is missing, falls through to the fallbacks
  // below.
  if (const CatalogEntry* chosen = find(settings.stt_model); chosen != nullptr && installed(*chosen)) {
    return file_path(*chosen);
  }
  for (const auto& entry : CATALOG) {
    // The fallback is the first installed speech model in catalogue order: small, then turbo, then
    // large.
    if (entry.kind == Kind::Stt && installed(entry)) return file_path(entry);
  }
  for (std::string_view dev : kDevelopmentModels) {
    // These paths are relative, so they only match when the process runs from a suitable working
    // directory.
    if (is_file(dev)) return fs::path(dev);
  }
  return std::nullopt;
}

void apply_env(const Settings& settings) {
  // "off" skips the lookup entirely and goes straight to removing the variable.
  if (settings.llm_model != "off") {
    if (const CatalogEntry* entry = find(settings.llm_model); entry != nullptr && installed(*entry)) {
      env::set("VELLORA_CORRECTOR", file_path(*entry).string());
      return;
    }
  }
  // Reached for "off", an unknown id or a missing file alike, so a stale path never stays set.
  env::unset("VELLORA_CORRECTOR");
}

void apply_saved_env() {
  // The settings are read inside the lock: whoever applies last read them
  // after every change saved before it began.
  std::lock_guard lock(shell_state().models.env_applying);
  // Both the load and the environment change happen under the lock; calls never interleave, and
  // the last one to run applies the newest saved settings.
  apply_env(settings::load());
}

}  // namespace vellora::models
