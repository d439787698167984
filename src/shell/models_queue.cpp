// The download queue: requests from the window, one worker thread that
// fetches the models one after the other, cancellation, and the events that
// keep the window and the tray informed (the tray follows "model://queue"
// and "model://ready" itself).
//
// Each of QUEUE, CURRENT and CANCEL has its own lock; none is held together
// with another, while an event is emitted or during a download. A broken
// lock counts as empty.
#include <cstdio>

#include <fmt/format.h>

#include "core/panic.h"
#include "shell/diagnostics.h"
#include "shell/models.h"
#include "shell/shell_state.h"

namespace vellora::models {

Locked<std::deque<std::string>>& QUEUE() { return shell_state().models.queue; }
Locked<std::optional<std::string>>& CURRENT() { return shell_state().models.current; }
Locked<std::optional<std::string>>& CANCEL() { return shell_state().models.cancel; }
std::atomic<bool>& WORKER() { return shell_state().models.worker; }
std::atomic<std::uint64_t>& LAST_PCT() { return shell_state().models.last_pct; }

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void remove_partial(const CatalogEntry& entry) {
  std::error_code ec;
  fs::remove(download::partial_path(file_path(entry)), ec);
}

std::optional<std::string> current_id() {
  auto current = CURRENT().lock();
  if (current.broken()) return std::nullopt;
  return *current;
}

void set_current(std::optional<std::string> id) {
  auto current = CURRENT().lock();
  *current = std::move(id);
}

void forget_cancel(const std::string& id) {
  auto cancel = CANCEL().lock();
  if (*cancel == id) cancel->reset();
}

bool is_queued(const std::string& id) {
  auto queue = QUEUE().lock();
  return !queue.broken() && std::ranges::find(*queue, id) != queue->end();
}

// The front of the queue, left in it, or none; with none the worker flag is
// cleared under the queue's lock, so a request appended after this look
// finds the flag clear and starts a new worker.
std::optional<std::string> peek_next() {
  auto queue = QUEUE().lock();
  if (queue.broken() || queue->empty()) {
    WORKER().store(false);
    return std::nullopt;
  }
  return queue->front();
}

// Moves `id` from the queue to CURRENT. CURRENT is set before the id leaves
// the queue, so a request looking at the queue and then at CURRENT always
// finds it in one of them and does not queue it twice. False when the id
// was cancelled before it left the queue.
bool start_current(const std::string& id) {
  // A cancel request can only be meant for the download that was running
  // when it came; one that came too late for that download must not stop
  // this one.
  forget_cancel(id);
  set_current(id);
  bool removed = false;
  {
    auto queue = QUEUE().lock();
    if (!queue.broken()) removed = std::erase(*queue, id) > 0;
  }
  if (removed) return true;
  set_current(std::nullopt);
  forget_cancel(id);
  return false;
}

void on_download_progress(const platform::AppHandle& app, const std::string& id, std::uint64_t downloaded,
                          std::uint64_t total) {
  const std::uint64_t percent = download::whole_percent(downloaded, total);
  LAST_PCT().store(percent, std::memory_order_relaxed);
  (void)app.emit("model://progress", json{{"downloaded", downloaded}, {"id", id}, {"percent", percent}, {"total", total}});
}

void finish(const platform::AppHandle& app, const CatalogEntry& entry,
            const std::expected<void, download::Failure>& result) {
  const std::string id(entry.id);
  if (!result) {
    // Only a download that ended incomplete or stalled keeps its partial
    // file, for the next request to continue.
    if (result.error().kind == download::FailureKind::Other) remove_partial(entry);
    if (is_cancelled(id)) {
      clear_cancel();
      fmt::print(stderr, "[models] indirme iptal edildi: {}\n", id);
      return;
    }
    const Error& error = result.error().error;
    fmt::print(stderr, "[models] indirme hatası ({}): {:#}\n", id, error);
    (void)app.emit("dictation://error",
                   fmt::format("Model indirilemedi: {:#} — internet bağlantınızı kontrol edin", error));
    return;
  }
  (void)settings::update([&](Settings& s) { (entry.kind == Kind::Llm ? s.llm_model : s.stt_model) = id; });
  apply_saved_env();
  // It is the chosen model now: the next session loads it, and what was
  // resident until now is released (not a session that records: it ends
  // with its own models, and frees them then).
  release_unchosen(app, /*stop_outdated=*/false, "model_release_worker");
  // Before the event, so that the menu the tray rebuilds for it shows it.
  update_model_ready();
  (void)app.emit("model://ready", id);
}

void download_worker(const platform::AppHandle& app) {
  while (auto next = peek_next()) {
    if (!start_current(*next)) continue;
    const CatalogEntry* entry = find(*next);
    if (entry == nullptr) {  // only catalogue ids are ever queued
      set_current(std::nullopt);
      continue;
    }
    LAST_PCT().store(0, std::memory_order_relaxed);
    emit_queue(app);

    auto result = download_one(app, *next, entry->url(), file_path(*entry), entry->size);

    set_current(std::nullopt);
    LAST_PCT().store(0, std::memory_order_relaxed);
    emit_queue(app);
    finish(app, *entry, result);
  }
}

}  // namespace

Status download_model(const platform::AppHandle& app, const std::string& id) {
  const CatalogEntry* entry = find(id);
  if (entry == nullptr) return fail(fmt::format("bilinmeyen model: {}", id));
  if (installed(*entry)) {
    (void)app.emit("model://ready", id);
    return {};
  }
  // The queue before CURRENT: the worker sets CURRENT before it takes an
  // id out of the queue.
  if (is_queued(id) || current_id() == id) return {};
  {
    auto queue = QUEUE().lock();
    if (!queue.broken()) {
      if (std::ranges::find(*queue, id) != queue->end()) return {};
      queue->push_back(id);
    }
  }
  emit_queue(app);
  if (!WORKER().exchange(true)) {
    try {
      spawn_detached("download_worker", [app] { download_worker(app); });
    } catch (const std::exception& e) {
      // No worker will take the id: take it back out rather than leave it
      // waiting for ever.
      WORKER().store(false);
      {
        auto queue = QUEUE().lock();
        if (!queue.broken()) std::erase(*queue, id);
      }
      emit_queue(app);
      return fail(Error(fmt::format("indirme başlatılamadı: {}", id)).caused_by(e.what()));
    }
  }
  return {};
}

void cancel_download(const platform::AppHandle& app, const std::string& id) {
  bool removed = false;
  {
    auto queue = QUEUE().lock();
    if (!queue.broken()) removed = std::erase(*queue, id) > 0;
  }
  const bool running = current_id() == id;
  if (running) {
    auto cancel = CANCEL().lock();
    *cancel = id;
  }
  if (!running || removed) {
    if (const CatalogEntry* entry = find(id)) remove_partial(*entry);
  }
  emit_queue(app);
}

std::optional<std::pair<std::string, std::uint64_t>> download_summary() {
  auto id = current_id();
  if (!id) return std::nullopt;
  return std::pair{std::move(*id), LAST_PCT().load(std::memory_order_relaxed)};
}

std::size_t queued_count() {
  auto queue = QUEUE().lock();
  return queue.broken() ? 0 : queue->size();
}

namespace {
json queue_list() {
  const auto current = current_id();
  std::deque<std::string> waiting;
  {
    auto queue = QUEUE().lock();
    if (!queue.broken()) waiting = *queue;
  }
  json list = json::array();
  if (current) list.push_back({{"id", *current}, {"status", "downloading"}});
  for (const auto& id : waiting) {
    // The worker names an id current just before it takes it out of the queue.
    if (id != current) list.push_back({{"id", id}, {"status", "queued"}});
  }
  return list;
}
}  // namespace

void emit_queue(const platform::AppHandle& app) {
  // The worker and the commands (on the event loop) emit from their own
  // threads. Each list is taken under one lock, so the lists follow the
  // queue's changes; whichever thread is sending sends the later ones too,
  // in order, so that a listener never gets an older list after a newer
  // one. No lock is held while listeners run: the tray's waits for the
  // event loop, which may be here itself.
  auto& events = shell_state().models.queue_events;
  {
    std::lock_guard lock(events.mutex);
    events.unsent.push_back([app, list = queue_list()] { (void)app.emit("model://queue", list); });
    if (events.sending) return;
    events.sending = true;
  }
  for (;;) {
    std::function<void()> send;
    {
      std::lock_guard lock(events.mutex);
      if (events.unsent.empty()) {
        events.sending = false;
        return;
      }
      send = std::move(events.unsent.front());
      events.unsent.pop_front();
    }
    try {
      send();
    } catch (...) {
      std::lock_guard lock(events.mutex);
      events.sending = false;
      throw;
    }
  }
}

bool is_cancelled(std::string_view id) {
  auto cancel = CANCEL().lock();
  return !cancel.broken() && *cancel == id;
}

void clear_cancel() {
  auto cancel = CANCEL().lock();
  cancel->reset();
}

std::expected<void, download::Failure> download_one(const platform::AppHandle& app, const std::string& id,
                                                    const std::string& url, const fs::path& destination,
                                                    std::uint64_t size) {
  const download::ManifestEntry entry = download::resolve(id, url, size);
  const std::uint64_t expected_size = entry.size != 0 ? entry.size : size;
  auto outcome = download::download_with_resume(
      entry.url, destination, expected_size, entry.sha256,
      [&](std::uint64_t downloaded, std::uint64_t total) { on_download_progress(app, id, downloaded, total); },
      [&] { return is_cancelled(id); });
  if (!outcome) return std::unexpected(outcome.error());

  diagnostics::log(fmt::format("[models] indirildi: {} ({} MB, devam: {} MB, sha256: {})", destination.string(),
                               outcome->total >> 20, outcome->resumed_from >> 20,
                               outcome->verification == download::Verification::Verified ? "doğrulandı"
                                                                                          : "manifest yok"));
  fmt::print(stderr, "[models] indirildi: {}\n", destination.string());
  return {};
}

}  // namespace vellora::models
