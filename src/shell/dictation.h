// The dictation service: the application's one piece of managed state.
//
// It owns the flag that says a session is wanted, the session thread, the
// two model slots (speech engine and corrector), the transcript, and the two
// behaviour flags for typing and for keeping the models resident. Commands,
// the tray, the hot-key and model selection reach it through the managed
// state of the application and use its operations:
//
//   auto& service = dictation::service(app);
//   service.start(app, model, "auto", corrector_model);   // worker thread only
//   service.is_running();                                  // is a session wanted?
//   auto request = service.request_stop();                 // the session ends at its next look
//   service.stop(app, request);                            // worker thread only
//
// Each slot remembers the file its model came from, and the service counts
// the changes of the chosen models (models_changed): what stays resident,
// and what a session records with, is what the user chose last.
//
// Each lock guards one field and no operation holds two at once. The fields
// a session uses too are reference-counted (dictation::SharedFields) so that
// the session thread holds them independently of the service. Each session
// has a `running` flag of its own (dictation_sessions.h): a stop and a
// session's end only ever touch their own session, and a start waits for a
// stopped session that still winds down.
//
// A lock is broken when a thread fails fatally while holding it (see
// core/locked.h). Then start, stop, warm_up and warm_all fail with "kilit";
// the other operations pass over the guarded value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/microphone.h"
#include "core/error.h"
#include "core/locked.h"
#include "engine/corrector.h"
#include "engine/whisper_engine.h"
#include "platform/app.h"
#include "shell/dictation_sessions.h"

namespace vellora {

// The transcript of the current run.
struct TranscriptState {
  // The final (or corrected) text of each finished segment since the last
  // clear, oldest first.
  std::vector<std::string> finals;
  // The agreed part of the partial text of the segment in progress.
  std::string stable;
  // Its not-yet-agreed tail.
  std::string unstable;

  bool operator==(const TranscriptState&) const = default;
};

namespace dictation {

// A model in its slot, with the file it was loaded from (no file: the
// pass-through corrector), so that a start whose model differs loads its own.
template <class Model, class Source>
struct Loaded {
  Model model;
  Source source;
};
using LoadedEngine = Loaded<WhisperEngine, std::filesystem::path>;
using LoadedCorrector = Loaded<AnyCorrector, std::optional<std::filesystem::path>>;
using EngineSlot = Locked<std::optional<LoadedEngine>>;
using CorrectorSlot = Locked<std::optional<LoadedCorrector>>;

using EngineLoader = std::function<Result<WhisperEngine>(const std::filesystem::path& model, std::string_view language)>;
using CorrectorBuilder =
    std::function<Result<AnyCorrector>(const std::optional<std::filesystem::path>& model, std::string_view language)>;
// Opens the default input device with the sending end of the audio channel.
using MicrophoneOpener = std::function<Result<audio::Microphone>(audio::BlockSender sender)>;
// The monotonic clock a session times its pending final with, read at the
// start of every pass of its loop.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Where the service gets its engine, corrector, microphone and time from.
// The real ones are WhisperEngine::load, AnyCorrector::from_path,
// audio::open on the default device and the steady clock; tests put
// scripted ones here.
struct Parts {
  EngineLoader load_engine;
  CorrectorBuilder build_corrector;
  MicrophoneOpener open_microphone;
  Clock now = [] { return std::chrono::steady_clock::now(); };

  static Parts real();
};

// The service's fields that its session uses as well, each shared so that
// the session thread holds them independently of the service.
struct SharedFields {
  std::shared_ptr<EngineSlot> engine_slot = std::make_shared<EngineSlot>();
  std::shared_ptr<CorrectorSlot> corrector_slot = std::make_shared<CorrectorSlot>();
  std::shared_ptr<Locked<TranscriptState>> transcript = std::make_shared<Locked<TranscriptState>>();
  // Type corrected text into the focused application.
  std::shared_ptr<std::atomic<bool>> inject_enabled = std::make_shared<std::atomic<bool>>(true);
};

// What a session is given besides its models: the application handle it
// emits through, its own `running` flag, the service's shared fields, where
// its microphone and its time come from, and what it needs to hand its
// models back.
struct SessionRefs {
  platform::AppHandle app;
  // The session is wanted: set by its start, cleared by a stop or its end.
  std::shared_ptr<std::atomic<bool>> running;
  SharedFields fields;
  MicrophoneOpener open_microphone;
  Clock now;
  // The files its engine and corrector were loaded from.
  ModelPaths sources;
  // Whether its models are still the chosen ones: those chosen away from
  // (or deleted) meanwhile are freed at its end instead of handed back.
  std::function<bool()> models_wanted = [] { return true; };
};

// Reads the models a start path loads once more, when they changed after
// the path read them and before the start loads.
using ModelReader = std::function<Result<ModelPaths>()>;

// Tests reach the service's locks and flags through this (defined by them).
struct ServiceInternals;

}  // namespace dictation

// What a start is given: its models and language, the count of model
// changes (DictationService::models_choice) when the models were read, and
// how to read them again.
struct StartInputs {
  std::filesystem::path model;
  std::string language;
  std::optional<std::filesystem::path> corrector;
  std::uint64_t choice = 0;
  // None: the models stay as given, even when they changed meanwhile.
  dictation::ModelReader read_again{};
};

class DictationService {
 public:
  // The service with empty slots, no session and an empty transcript.
  // Typing is off only when VELLORA_INJECT is exactly "0"; keep-resident is
  // on only when VELLORA_KEEP_MODELS is exactly "1".
  DictationService();
  explicit DictationService(dictation::Parts parts);
  // A session still running goes on, detached, with its own references.
  ~DictationService();
  DictationService(const DictationService&) = delete;
  DictationService& operator=(const DictationService&) = delete;

  // Loads what is missing (the engine, and the corrector when a path is
  // given), marks the session wanted and starts the session thread, which
  // keeps a copy of `app`. Returns success at once, doing nothing, while a
  // session is running or another start is still loading. A session that
  // was stopped but still winds down (flush, microphone, hand-back) is
  // waited for first; "loading" is said again after such a wait. A failed
  // load is returned unchanged. May take many seconds: never call it on the
  // event-loop thread.
  Status start(const platform::AppHandle& app, const std::filesystem::path& model_path, std::string_view language,
               const std::optional<std::filesystem::path>& corrector_path);
  // The same with a start path's inputs: when the chosen models changed
  // after they were read (while the start waited for a stopped session, or
  // while it loaded), it reads them again and loads those. Its session is
  // thus never given a model chosen away from, or deleted, before it
  // records.
  Status start(const platform::AppHandle& app, const StartInputs& inputs);

  // Ends the session the request was for: waits for it, then empties both
  // slots unless keep-resident is on, empties the partial text and emits
  // "dictation://status" "idle" and "dictation://cleared". Also valid with
  // no session. What a later start began meanwhile is left to it: its
  // models, its status (and, once it records, its partial). Waits for the
  // session: never call it on the event-loop thread.
  Status stop(const platform::AppHandle& app, const dictation::StopRequest& request);
  // The same for the newest session, asked for now.
  Status stop(const platform::AppHandle& app);

  // Whether a session is wanted: from the moment start has loaded the
  // models until a stop is asked for or the session ends by itself.
  bool is_running() const;
  // Whether a start loads its models or a session is wanted.
  bool is_busy() const;
  // Asks the newest session to end without waiting for it: it leaves its
  // loop at its next look (within 100 ms), flushes and ends by itself. A
  // start still loading ends its session before it begins. The answer
  // names that session, for the stop that follows.
  dictation::StopRequest request_stop();

  // Whether corrected text is typed into the focused application; a change
  // applies to a running session's next typing.
  bool inject_enabled() const;
  void set_inject_enabled(bool enabled);
  // Whether both slots stay filled after a session ends.
  bool keep_models() const;
  void set_keep_models(bool enabled);

  // Fills the engine slot with load(model_path, language), holding the
  // slot's lock for the whole load. An engine of the same file is kept as
  // it is, whatever language it was loaded with; one of another file is
  // freed first.
  static Status warm_up(dictation::EngineSlot& slot, const std::filesystem::path& model_path,
                        std::string_view language, const dictation::EngineLoader& load);

  // warm_up with this service's engine slot, then the same for the
  // corrector slot: a corrector of another file (or of none) is freed, and
  // an empty slot is filled when a corrector path is given. No session, no
  // event.
  Status warm_all(const std::filesystem::path& model_path, std::string_view language,
                  const std::optional<std::filesystem::path>& corrector_path);

  // Empties both slots without waiting: a slot that is busy (loading), that
  // a start is handing to its session, or that is broken is left alone.
  // Prints its line when it freed something.
  void drop_models();

  // ---- changes of the chosen models (a selection, a deletion, a finished
  // download) ----

  // How many times the chosen models changed. A start path reads it before
  // it reads its models (StartInputs::choice).
  std::uint64_t models_choice() const;
  // The chosen models changed, and the change is saved: what sessions and
  // starts read before is no longer wanted. A session still winding down
  // frees its models instead of handing them back, and a start that has not
  // loaded yet reads its models again.
  void models_changed();
  // Whether the file is loaded or being loaded: resident in a slot (a busy
  // slot counts), or the model of a start or of a session not yet ended.
  bool holds_model(const std::filesystem::path& model);

  // Carries out a change of the models made at `choice` (a count from
  // models_choice) once nothing still uses the models of an earlier choice:
  //  - with stop_outdated, a session that records with such models is
  //    stopped (a failed stop goes to stop_failed) and waited for;
  //  - a session that was stopped, and still winds down, is waited for: at
  //    most its flush;
  //  - then `change` runs with the turn held, so that no start loads
  //    meanwhile.
  // A start or session that has the models chosen since leaves nothing to
  // do: `change` does not run and the answer is false. On a worker thread
  // only: it waits.
  bool after_sessions(const platform::AppHandle& app, std::uint64_t choice, bool stop_outdated,
                      const std::function<void()>& change,
                      const std::function<void(const Error&)>& stop_failed = {});
  // `change` at once when nothing loads, records or winds down and nobody
  // holds the turn; otherwise false and nothing happens. Never waits.
  bool try_now(std::uint64_t choice, const std::function<void()>& change);

  // Whether an engine is resident; true while its slot is busy (a load or a
  // hand-over), false during a session (the session owns the engine).
  bool models_resident();

  // A copy of the transcript; the empty one when its lock is broken.
  TranscriptState transcript();

  // Replaces the finals by the text's lines that are not blank (kept as
  // they are, a carriage return included) and empties the partial.
  void set_transcript(std::string_view text);

  // Empties the transcript.
  void clear();

 private:
  friend struct dictation::ServiceInternals;

  Status fill_corrector(const std::optional<std::filesystem::path>& corrector_path, std::string_view language);
  // Loads the inputs' models into the slots for the ticket's session,
  // reading them again while they changed since they were read. The count
  // of changes the loaded models were read at.
  Result<std::uint64_t> load_for(dictation::SessionTicket& ticket, const StartInputs& inputs);

  struct SessionThread {
    std::thread thread;
    std::shared_ptr<dictation::SessionTicket> ticket;
  };

  // The fields: the sessions with their `running` flags, the session
  // thread, the two slots, the transcript and `inject_enabled` (shared with
  // the session), then `keep_models`.
  std::shared_ptr<dictation::Sessions> sessions_ = std::make_shared<dictation::Sessions>();
  // The session thread started by the last successful start.
  Locked<std::optional<SessionThread>> session_;
  dictation::SharedFields fields_;
  std::atomic<bool> keep_models_{false};

  dictation::Parts parts_;
};

// The managed state of the application: the one dictation service.
struct AppState {
  AppState() = default;
  explicit AppState(dictation::Parts parts) : service(std::move(parts)) {}

  DictationService service;
};

namespace dictation {

// The dictation service of the application's managed state.
DictationService& service(const platform::AppHandle& app);

// Emits "dictation://status" with the status; a failure to emit is ignored.
void emit_status(const platform::AppHandle& app, std::string_view status);

// The same for work beside the sessions (a warm-up, a model switch, a
// deletion): nothing while a start loads or a session runs, whose state is
// the one to show.
void emit_status_unless_busy(const platform::AppHandle& app, std::string_view status);

// After models were freed: returns their memory to the system and prints
// "[dictation] modeller bellekten bırakıldı".
void say_released();

// Emits "dictation://error" with the message, then "dictation://status"
// "idle". Failures to emit are ignored.
void app_emit_error(const platform::AppHandle& app, std::string_view message);

// The body of one session, on the session thread: opens the microphone,
// feeds its blocks to the pipeline, turns the pipeline's events into
// transcript changes, clipboard copies, typing and window events, flushes
// the last utterance when `running` clears, and hands the engine and the
// corrector back to their slots. A failed transcription fails the session;
// the models are then freed instead of handed back.
Status run_session(const SessionRefs& refs, WhisperEngine engine, AnyCorrector corrector);

}  // namespace dictation
}  // namespace vellora
