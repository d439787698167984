/*
 * Implements the update commands. check_update and install_update both go through
 * obtain_and_check, which gets the updater registered with the application and asks it for a newer
 * release. install_update then downloads and installs it while emitting progress events, ends the
 * child servers and restarts; if the restart returns, tied children are reopened and the capture
 * library released.
 */
#include "shell/updater.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "audio/library_calls.h"
#include "core/process.h"
#include "shell/child_processes.h"
#include "shell/diagnostics.h"
#include "shell/download.h"
#include "shell/hosts.h"

namespace vellora::updater {

nlohmann::ordered_json to_json(const UpdateStatus& status) {
  nlohmann::ordered_json out;
  out["available"] = status.available;
  out["current"] = status.current;
  // An empty optional becomes JSON null rather than a missing key, so every status carries all
  // four keys.
  out["latest"] = status.latest ? nlohmann::ordered_json(*status.latest) : nlohmann::ordered_json(nullptr);
  out["notes"] = status.notes ? nlohmann::ordered_json(*status.notes) : nlohmann::ordered_json(nullptr);
  return out;
}

platform::UpdaterConfig plugin_config() {
  platform::UpdaterConfig config;
  // A single endpoint: the maker's host string followed by FEED_PATH.
  config.endpoints = {hosts::maker_host() + std::string(FEED_PATH)};
  config.pubkey = std::string(PUBKEY);
  config.current_version = std::string(diagnostics::VERSION);
  return config;
}

namespace {

// The application's updater and what it offers (none: nothing newer).
struct Checked {
  std::shared_ptr<platform::Updater> updater;
  std::optional<platform::Update> update;
};

// Errors from getting the updater or from the check pass through unchanged; an empty update means
// nothing newer is offered.
Result<Checked> obtain_and_check(const platform::AppHandle& app) {
  auto updater = platform::updater(app);
  if (!updater) return fail(updater.error());
  auto update = (*updater)->check();
  if (!update) return fail(update.error());
  return Checked{std::move(*updater), std::move(*update)};
}

}  // namespace

Result<UpdateStatus> check_update(const platform::AppHandle& app) {
  auto checked = obtain_and_check(app);
  if (!checked) return fail(checked.error());
  UpdateStatus status;
  status.current = std::string(diagnostics::VERSION);
  if (const auto& update = checked->update) {
    status.available = true;
    status.latest = update->version;
    status.notes = update->notes;
  }
  return status;
}

Status install_update(const platform::AppHandle& app) {
  auto checked = obtain_and_check(app);
  if (!checked) return fail(checked.error());
  // With nothing offered, installing fails with the NO_UPDATE text.
  if (!checked->update) return fail(std::string(NO_UPDATE));
  platform::Updater& updater = *checked->updater;

  // One piece after the other on the runtime's worker: no lock needed.
  std::uint64_t downloaded = 0;
  std::uint64_t last_percent = std::numeric_limits<std::uint64_t>::max();  // the first piece always reports
  const platform::ChunkCallback on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    downloaded += length;
    // An unknown total is passed to whole_percent as 0.
    const std::uint64_t percent = download::whole_percent(downloaded, total.value_or(0));
    if (percent == last_percent) return;
    last_percent = percent;
    nlohmann::json payload;
    payload["downloaded"] = downloaded;
    payload["percent"] = percent;
    payload["total"] = total ? nlohmann::json(*total) : nlohmann::json(nullptr);
    (void)app.emit(PROGRESS_EVENT, payload);
  };
  // A failed download or install returns before any child process is ended, so nothing needs
  // reopening.
  if (auto st = updater.download_and_install(*checked->update, on_chunk, [] {}); !st) return st;
  // The new program must find no server of ours holding the port or memory.
  child_processes::end_before_exit("[update]");
  auto restarted = updater.restart();
  // Still here: the new program did not start.
  process::reopen_tied_children();
  audio::library::release();
  return restarted;
}

nlohmann::json update_info() {
  nlohmann::json info;
  // The endpoint is reported as a fixed marker, not the configured feed address.
  info["endpoint"] = "(build-time)";
  info["version"] = std::string(diagnostics::VERSION);
  return info;
}

}  // namespace vellora::updater
