#include "shell/dictation.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "core/env.h"
#include "core/memory.h"
#include "core/panic.h"
#include "core/text.h"

namespace vellora {
namespace {

constexpr const char* kReleasedLine = "[dictation] modeller bellekten bırakıldı\n";

// Every way out of the session thread, unwinding included: `starting` is
// cleared unless the models were taken (from then on it belongs to the next
// start), then `running`, then the service shows idle.
class SessionEnd {
 public:
  SessionEnd(const dictation::SessionRefs& refs, std::shared_ptr<std::atomic<bool>> starting)
      : refs_(refs), starting_(std::move(starting)) {}
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;
  ~SessionEnd() {
    if (!handed_over_) starting_->store(false);
    refs_.fields.running->store(false);
    dictation::emit_status(refs_.app, "idle");
  }

  // The models are in hand: a new start may load its own from here on.
  void models_taken() {
    handed_over_ = true;
    starting_->store(false);
  }

 private:
  const dictation::SessionRefs& refs_;
  std::shared_ptr<std::atomic<bool>> starting_;
  bool handed_over_ = false;
};

void session_body(const dictation::SessionRefs& refs, SessionEnd& end) {
  std::optional<WhisperEngine> engine;
  {
    auto slot = refs.fields.engine_slot->lock();
    if (!slot.broken() && slot->has_value()) {
      engine.emplace(std::move(**slot));
      slot->reset();
    }
  }
  if (!engine) {
    // Whoever showed "loading" for this start learns, on the way out, that
    // nothing loads any more.
    fmt::print(stderr, "[dictation] motor yok\n");
    return;
  }

  std::optional<AnyCorrector> corrector;
  {
    auto slot = refs.fields.corrector_slot->lock();
    if (!slot.broken() && slot->has_value()) {
      corrector.emplace(std::move(**slot));
      slot->reset();
    }
  }
  if (!corrector) corrector.emplace(AnyCorrector::Passthrough{});
  end.models_taken();

  Status result = dictation::run_session(refs, std::move(*engine), std::move(*corrector));
  engine.reset();
  corrector.reset();
  // A failed or cancelled session has freed its models; any session its buffers.
  memory::return_freed();
  if (!result) {
    fmt::print(stderr, "[dictation] oturum hatası: {:#}\n", result.error());
    dictation::app_emit_error(refs.app, result.error().long_form());
  }
}

// The session thread. A fatal failure inside the session still leaves the
// service idle, so that the window and the tray do not show a recording
// that no longer exists; the failure then goes on to the panic hook.
void session_thread(const dictation::SessionRefs& refs, std::shared_ptr<std::atomic<bool>> starting) {
  SessionEnd end(refs, std::move(starting));
  session_body(refs, end);
}

bool env_is(const char* name, std::string_view value) {
  auto found = env::get(name);
  return found && *found == value;
}

}  // namespace

namespace dictation {

Parts Parts::real() {
  return Parts{
      .load_engine = [](const std::filesystem::path& model,
                        std::string_view language) { return WhisperEngine::load(model, language); },
      .build_corrector = [](const std::optional<std::filesystem::path>& model,
                            std::string_view language) { return AnyCorrector::from_path(model, language); },
      .open_microphone = [](audio::BlockSender sender) {
        return audio::open(std::nullopt, std::move(sender));
      },
  };
}

DictationService& service(const platform::AppHandle& app) { return app.state<AppState>().service; }

void emit_status(const platform::AppHandle& app, std::string_view status) {
  (void)app.emit("dictation://status", std::string(status));
}

void app_emit_error(const platform::AppHandle& app, std::string_view message) {
  (void)app.emit("dictation://error", std::string(message));
  emit_status(app, "idle");
}

}  // namespace dictation

DictationService::DictationService() : DictationService(dictation::Parts::real()) {}

DictationService::DictationService(dictation::Parts parts)
    : keep_models_(env_is("VELLORA_KEEP_MODELS", "1")),
      parts_(std::move(parts)),
      starting_(std::make_shared<std::atomic<bool>>(false)) {
  fields_.inject_enabled->store(!env_is("VELLORA_INJECT", "0"));
}

DictationService::~DictationService() {
  // The session thread holds its own references; it ends at its next look
  // at the flag. Nothing waits for it here (the process may be quitting).
  request_stop();
  auto handle = session_.lock();
  if (handle->has_value() && (*handle)->joinable()) (*handle)->detach();
}

Status DictationService::start(const platform::AppHandle& app, const std::filesystem::path& model_path,
                               std::string_view language,
                               const std::optional<std::filesystem::path>& corrector_path) {
  if (is_running()) return {};
  // A second start while one is loading would race it for the engine and,
  // losing, end the first session: refuse it like a start during a session.
  bool idle = false;
  if (!starting_->compare_exchange_strong(idle, true)) return {};
  bool handed_to_thread = false;
  struct StartingReset {
    std::atomic<bool>& flag;
    const bool& handed;
    ~StartingReset() {
      if (!handed) flag.store(false);
    }
  } starting_reset{*starting_, handed_to_thread};

  if (auto warmed = warm_up(*fields_.engine_slot, model_path, language, parts_.load_engine); !warmed) return warmed;
  if (auto filled = fill_corrector(corrector_path, language); !filled) return filled;

  fields_.running->store(true);
  std::thread thread;
  try {
    thread = spawn_thread("session_thread", [refs = dictation::SessionRefs{app, fields_, parts_.open_microphone,
                                                                           parts_.now},
                                             starting = starting_] { session_thread(refs, starting); });
  } catch (...) {
    request_stop();
    throw;
  }
  handed_to_thread = true;

  auto handle = session_.lock();
  if (handle.broken()) {
    thread.detach();
    return fail("kilit");
  }
  // An earlier handle is let go without waiting; its thread goes on detached.
  if (handle->has_value() && (*handle)->joinable()) (*handle)->detach();
  *handle = std::move(thread);
  return {};
}

Status DictationService::stop(const platform::AppHandle& app) {
  request_stop();
  std::optional<std::thread> thread;
  {
    auto handle = session_.lock();
    if (handle.broken()) return fail("kilit");
    thread = std::exchange(*handle, std::nullopt);
  }
  if (thread && thread->joinable()) {
    // A stop from the session thread itself (a listener) cannot wait for it.
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();
    } else {
      thread->join();
    }
  }
  if (!keep_models()) {
    {
      auto slot = fields_.engine_slot->lock();
      if (!slot.broken()) slot->reset();
    }
    {
      auto slot = fields_.corrector_slot->lock();
      if (!slot.broken()) slot->reset();
    }
    memory::return_freed();
    fmt::print(stderr, kReleasedLine);
  }
  {
    auto transcript = fields_.transcript->lock();
    if (!transcript.broken()) {
      transcript->stable.clear();
      transcript->unstable.clear();
    }
  }
  dictation::emit_status(app, "idle");
  (void)app.emit("dictation://cleared", "");
  return {};
}

bool DictationService::is_running() const { return fields_.running->load(); }

void DictationService::request_stop() { fields_.running->store(false); }

bool DictationService::inject_enabled() const { return fields_.inject_enabled->load(); }

void DictationService::set_inject_enabled(bool enabled) { fields_.inject_enabled->store(enabled); }

bool DictationService::keep_models() const { return keep_models_.load(); }

void DictationService::set_keep_models(bool enabled) { keep_models_.store(enabled); }

Status DictationService::warm_up(dictation::EngineSlot& slot, const std::filesystem::path& model_path,
                                 std::string_view language, const dictation::EngineLoader& load) {
  auto guard = slot.lock();
  if (guard.broken()) return fail("kilit");
  if (!guard->has_value()) {
    auto loaded = load(model_path, language);
    if (!loaded) return fail(loaded.error());
    guard->emplace(std::move(*loaded));
  }
  return {};
}

Status DictationService::fill_corrector(const std::optional<std::filesystem::path>& corrector_path,
                                        std::string_view language) {
  auto guard = fields_.corrector_slot->lock();
  if (guard.broken()) return fail("kilit");
  if (!guard->has_value() && corrector_path) {
    auto built = parts_.build_corrector(corrector_path, language);
    if (!built) return fail(built.error());
    guard->emplace(std::move(*built));
  }
  return {};
}

Status DictationService::warm_all(const std::filesystem::path& model_path, std::string_view language,
                                  const std::optional<std::filesystem::path>& corrector_path) {
  if (auto warmed = warm_up(*fields_.engine_slot, model_path, language, parts_.load_engine); !warmed) return warmed;
  return fill_corrector(corrector_path, language);
}

void DictationService::drop_models() {
  if (auto slot = fields_.engine_slot->try_lock(); slot && !slot->broken()) (*slot)->reset();
  if (auto slot = fields_.corrector_slot->try_lock(); slot && !slot->broken()) (*slot)->reset();
  memory::return_freed();
  fmt::print(stderr, kReleasedLine);
}

bool DictationService::models_resident() {
  auto slot = fields_.engine_slot->try_lock();
  if (!slot) return true;  // a load or a hand-over is in progress
  if (slot->broken()) return false;
  return (*slot)->has_value();
}

TranscriptState DictationService::transcript() {
  auto guard = fields_.transcript->lock();
  if (guard.broken()) return {};
  return *guard;
}

void DictationService::set_transcript(std::string_view text) {
  auto guard = fields_.transcript->lock();
  if (guard.broken()) return;
  guard->finals.clear();
  if (!text::is_blank(text)) {
    std::size_t begin = 0;
    for (;;) {
      const std::size_t end = text.find('\n', begin);
      const std::string_view piece = text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
      if (!text::is_blank(piece)) guard->finals.emplace_back(piece);
      if (end == std::string_view::npos) break;
      begin = end + 1;
    }
  }
  guard->stable.clear();
  guard->unstable.clear();
}

void DictationService::clear() {
  auto guard = fields_.transcript->lock();
  if (guard.broken()) return;
  *guard = TranscriptState{};
}

}  // namespace vellora
