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

// Every way out of the session thread, unwinding included: the session's
// `running` is cleared, the service shows idle unless a later start has
// begun (its state is the one to show), and only then is the session over
// for those who wait for it.
class SessionEnd {
 public:
  SessionEnd(const dictation::SessionRefs& refs, std::shared_ptr<dictation::Sessions> sessions,
             std::shared_ptr<dictation::SessionTicket> ticket)
      : refs_(refs), sessions_(std::move(sessions)), ticket_(std::move(ticket)) {
    sessions_->entered(*ticket_);
  }
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;
  ~SessionEnd() {
    if (sessions_->finishing(*ticket_)) dictation::emit_status(refs_.app, "idle");
    sessions_->ended(*ticket_);
  }

  // The models are in hand: a new start may load its own from here on.
  void models_taken(const dictation::ModelPaths& taken) { sessions_->models_taken(*ticket_, taken); }

 private:
  const dictation::SessionRefs& refs_;
  std::shared_ptr<dictation::Sessions> sessions_;
  std::shared_ptr<dictation::SessionTicket> ticket_;
};

void session_body(dictation::SessionRefs refs, SessionEnd& end) {
  std::optional<WhisperEngine> engine;
  {
    auto slot = refs.fields.engine_slot->lock();
    if (!slot.broken() && slot->has_value()) {
      engine.emplace(std::move((*slot)->model));
      refs.sources.speech = std::move((*slot)->source);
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
  refs.sources.corrector.reset();
  {
    auto slot = refs.fields.corrector_slot->lock();
    if (!slot.broken() && slot->has_value()) {
      corrector.emplace(std::move((*slot)->model));
      refs.sources.corrector = std::move((*slot)->source);
      slot->reset();
    }
  }
  if (!corrector) corrector.emplace(AnyCorrector::Passthrough{});
  end.models_taken(refs.sources);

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
void session_thread(const dictation::SessionRefs& refs, std::shared_ptr<dictation::Sessions> sessions,
                    std::shared_ptr<dictation::SessionTicket> ticket) {
  SessionEnd end(refs, std::move(sessions), std::move(ticket));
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

void emit_status_unless_busy(const platform::AppHandle& app, std::string_view status) {
  if (!service(app).is_busy()) emit_status(app, status);
}

void say_released() {
  memory::return_freed();
  fmt::print(stderr, kReleasedLine);
}

void app_emit_error(const platform::AppHandle& app, std::string_view message) {
  (void)app.emit("dictation://error", std::string(message));
  emit_status(app, "idle");
}

}  // namespace dictation

DictationService::DictationService() : DictationService(dictation::Parts::real()) {}

DictationService::DictationService(dictation::Parts parts)
    : keep_models_(env_is("VELLORA_KEEP_MODELS", "1")), parts_(std::move(parts)) {
  fields_.inject_enabled->store(!env_is("VELLORA_INJECT", "0"));
}

DictationService::~DictationService() {
  // The session thread holds its own references; it ends at its next look
  // at the flag. Nothing waits for it here (the process may be quitting).
  (void)request_stop();
  auto handle = session_.lock();
  if (handle->has_value() && (*handle)->thread.joinable()) (*handle)->thread.detach();
}

Status DictationService::start(const platform::AppHandle& app, const std::filesystem::path& model_path,
                               std::string_view language,
                               const std::optional<std::filesystem::path>& corrector_path) {
  return start(app, StartInputs{.model = model_path,
                                .language = std::string(language),
                                .corrector = corrector_path,
                                .choice = models_choice()});
}

Status DictationService::start(const platform::AppHandle& app, const StartInputs& inputs) {
  // None while a session runs, or while another start still loads: that
  // one would race this one for the engine and, losing, end its session.
  const std::shared_ptr<dictation::SessionTicket> ticket = sessions_->begin_start();
  if (!ticket) return {};
  bool handed_to_thread = false;
  struct EndUnlessHanded {
    dictation::Sessions& sessions;
    dictation::SessionTicket& ticket;
    const bool& handed;
    ~EndUnlessHanded() {
      if (!handed) sessions.ended(ticket);
    }
  } end_unless_handed{*sessions_, *ticket, handed_to_thread};

  // A stopped session still flushing holds the models and the microphone:
  // this start takes over once it has ended. A stop releasing the models
  // finishes first too.
  bool waited = sessions_->wait_previous(*ticket);
  std::unique_lock turn(sessions_->turn(), std::try_to_lock);
  if (!turn.owns_lock()) {
    turn.lock();
    waited = true;
  }
  // The ended session, or its stop, may have said "idle" after the press
  // that asked for this start.
  if (waited) dictation::emit_status(app, "loading");

  auto choice = load_for(*ticket, inputs);
  if (!choice) return fail(choice.error());

  sessions_->start_running(*ticket, *choice);
  dictation::SessionRefs refs{.app = app,
                              .running = ticket->running(),
                              .fields = fields_,
                              .open_microphone = parts_.open_microphone,
                              .now = parts_.now,
                              .sources = {}};
  refs.models_wanted = [sessions = sessions_, ticket] { return sessions->wanted(*ticket); };
  std::thread thread = spawn_thread("session_thread", [refs = std::move(refs), sessions = sessions_, ticket] {
    session_thread(refs, sessions, ticket);
  });
  handed_to_thread = true;

  auto handle = session_.lock();
  if (handle.broken()) {
    thread.detach();
    return fail("kilit");
  }
  // An earlier handle is let go without waiting; its thread has ended or
  // is about to.
  if (handle->has_value() && (*handle)->thread.joinable()) (*handle)->thread.detach();
  *handle = SessionThread{std::move(thread), ticket};
  return {};
}

Status DictationService::stop(const platform::AppHandle& app) { return stop(app, request_stop()); }

Status DictationService::stop(const platform::AppHandle& app, const dictation::StopRequest& request) {
  std::optional<std::thread> thread;
  {
    auto handle = session_.lock();
    if (handle.broken()) return fail("kilit");
    if (handle->has_value() && request.ticket && (*handle)->ticket == request.ticket) {
      thread = std::move((*handle)->thread);
      handle->reset();
    }
  }
  if (thread && thread->joinable()) {
    // A stop from the session thread itself (a listener) cannot wait for it.
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();
    } else {
      thread->join();
    }
  }
  // A start that was still loading when the stop came, or a thread whose
  // handle a later start let go.
  sessions_->wait_ended(request);

  std::lock_guard turn(sessions_->turn());
  const auto cleanup = sessions_->cleanup_after(request);
  if (cleanup == dictation::Sessions::Cleanup::Nothing) return {};
  if (cleanup == dictation::Sessions::Cleanup::All && !keep_models()) {
    bool released = false;
    {
      auto slot = fields_.engine_slot->lock();
      if (!slot.broken() && slot->has_value()) {
        slot->reset();
        released = true;
      }
    }
    {
      auto slot = fields_.corrector_slot->lock();
      if (!slot.broken() && slot->has_value()) {
        slot->reset();
        released = true;
      }
    }
    if (released) dictation::say_released();
  }
  {
    auto transcript = fields_.transcript->lock();
    if (!transcript.broken()) {
      transcript->stable.clear();
      transcript->unstable.clear();
    }
  }
  if (cleanup == dictation::Sessions::Cleanup::All) dictation::emit_status(app, "idle");
  (void)app.emit("dictation://cleared", "");
  return {};
}

bool DictationService::is_running() const { return sessions_->running(); }

bool DictationService::is_busy() const { return sessions_->busy(); }

dictation::StopRequest DictationService::request_stop() { return sessions_->request_stop(); }

bool DictationService::inject_enabled() const { return fields_.inject_enabled->load(); }

void DictationService::set_inject_enabled(bool enabled) { fields_.inject_enabled->store(enabled); }

bool DictationService::keep_models() const { return keep_models_.load(); }

void DictationService::set_keep_models(bool enabled) { keep_models_.store(enabled); }

Status DictationService::warm_up(dictation::EngineSlot& slot, const std::filesystem::path& model_path,
                                 std::string_view language, const dictation::EngineLoader& load) {
  auto guard = slot.lock();
  if (guard.broken()) return fail("kilit");
  if (guard->has_value() && (*guard)->source != model_path) {
    // Another model: freed before the load, so that both are never in memory.
    guard->reset();
    dictation::say_released();
  }
  if (!guard->has_value()) {
    auto loaded = load(model_path, language);
    if (!loaded) return fail(loaded.error());
    guard->emplace(dictation::LoadedEngine{std::move(*loaded), model_path});
  }
  return {};
}

Status DictationService::fill_corrector(const std::optional<std::filesystem::path>& corrector_path,
                                        std::string_view language) {
  auto guard = fields_.corrector_slot->lock();
  if (guard.broken()) return fail("kilit");
  if (guard->has_value() && (*guard)->source != corrector_path) {
    // Another model, or none wanted: its server ends here.
    guard->reset();
    dictation::say_released();
  }
  if (!guard->has_value() && corrector_path) {
    auto built = parts_.build_corrector(corrector_path, language);
    if (!built) return fail(built.error());
    guard->emplace(dictation::LoadedCorrector{std::move(*built), corrector_path});
  }
  return {};
}

Result<std::uint64_t> DictationService::load_for(dictation::SessionTicket& ticket, const StartInputs& inputs) {
  dictation::ModelPaths models{inputs.model, inputs.corrector};
  std::uint64_t read_at = inputs.choice;
  for (;;) {
    if (const std::uint64_t now = models_choice(); now != read_at && inputs.read_again) {
      auto again = inputs.read_again();
      if (!again) return fail(again.error());
      models = std::move(*again);
      read_at = now;
    }
    sessions_->loading(ticket, models);
    if (auto warmed = warm_up(*fields_.engine_slot, models.speech, inputs.language, parts_.load_engine); !warmed) {
      return fail(warmed.error());
    }
    if (auto filled = fill_corrector(models.corrector, inputs.language); !filled) return fail(filled.error());
    // A change during the load: read and load once more.
    if (!inputs.read_again || models_choice() == read_at) return read_at;
  }
}

Status DictationService::warm_all(const std::filesystem::path& model_path, std::string_view language,
                                  const std::optional<std::filesystem::path>& corrector_path) {
  if (auto warmed = warm_up(*fields_.engine_slot, model_path, language, parts_.load_engine); !warmed) return warmed;
  return fill_corrector(corrector_path, language);
}

void DictationService::drop_models() {
  bool released = false;
  auto empty = [&](auto& slot) {
    if (auto guard = slot.try_lock(); guard && !guard->broken() && (*guard)->has_value()) {
      (*guard)->reset();
      released = true;
    }
  };
  // A start's models are its own until its session has them.
  if (!sessions_->start_holds_slots()) {
    empty(*fields_.engine_slot);
    empty(*fields_.corrector_slot);
  }
  if (released) dictation::say_released();
}

std::uint64_t DictationService::models_choice() const { return sessions_->choice(); }

void DictationService::models_changed() { sessions_->models_changed(); }

bool DictationService::holds_model(const std::filesystem::path& model) {
  if (sessions_->holds_model(model)) return true;
  auto holds = [&](auto& slot, auto matches) {
    auto guard = slot.try_lock();
    if (!guard) return true;  // a load or a hand-over: it may be this one
    const auto& held = **guard;
    return !guard->broken() && held.has_value() && matches(held->source);
  };
  return holds(*fields_.engine_slot, [&](const std::filesystem::path& source) { return source == model; }) ||
         holds(*fields_.corrector_slot,
               [&](const std::optional<std::filesystem::path>& source) { return source == model; });
}

bool DictationService::after_sessions(const platform::AppHandle& app, std::uint64_t choice, bool stop_outdated,
                                      const std::function<void()>& change,
                                      const std::function<void(const Error&)>& stop_failed) {
  for (;;) {
    if (stop_outdated) {
      if (auto request = sessions_->request_stop_if_outdated(choice); request.ticket) {
        if (auto stopped = stop(app, request); !stopped && stop_failed) stop_failed(stopped.error());
      }
    }
    sessions_->wait_wound_down();
    std::unique_lock turn(sessions_->turn());
    switch (sessions_->change_at(choice, stop_outdated)) {
      case dictation::Sessions::Change::Now:
        change();
        return true;
      case dictation::Sessions::Change::Never:
        return false;
      case dictation::Sessions::Change::Later:
        break;  // one began and was stopped, or records with older models, meanwhile
    }
  }
}

bool DictationService::try_now(std::uint64_t choice, const std::function<void()>& change) {
  std::unique_lock turn(sessions_->turn(), std::try_to_lock);
  if (!turn.owns_lock() || sessions_->change_at(choice, /*stop_outdated=*/true) != dictation::Sessions::Change::Now) {
    return false;
  }
  change();
  return true;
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
