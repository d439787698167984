// The dictation service: the application's one piece of managed state.
//
// It owns the flag that says a session is wanted, the session thread, the
// two model slots (speech engine and corrector), the transcript, and the two
// behaviour flags for typing and for keeping the models resident. Commands,
// the tray, the hot-key and model selection reach it through the managed
// state of the application:
//
//   auto& service = dictation::service(app);
//   service.start(app, model, "auto", corrector_model);   // worker thread only
//   service.running->load();                               // is a session wanted?
//   service.stop(app);                                     // worker thread only
//
// Each lock guards one field and no operation holds two at once. The shared
// fields are reference-counted so that the session thread holds them
// independently of the service.
//
// A lock is broken when a thread fails fatally while holding it (see
// core/locked.h). Then start, stop, warm_up and warm_all fail with "kilit";
// the other operations pass over the guarded value.
#pragma once

#include <atomic>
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

using EngineSlot = Locked<std::optional<WhisperEngine>>;
using CorrectorSlot = Locked<std::optional<AnyCorrector>>;

using EngineLoader = std::function<Result<WhisperEngine>(const std::filesystem::path& model, std::string_view language)>;
using CorrectorBuilder =
    std::function<Result<AnyCorrector>(const std::optional<std::filesystem::path>& model, std::string_view language)>;
// Opens the default input device with the sending end of the audio channel.
using MicrophoneOpener = std::function<Result<audio::Microphone>(audio::BlockSender sender)>;

// Where the service gets its engine, corrector and microphone from. The real
// ones are WhisperEngine::load, AnyCorrector::from_path and
// audio::open on the default device; tests put scripted ones here.
struct Parts {
  EngineLoader load_engine;
  CorrectorBuilder build_corrector;
  MicrophoneOpener open_microphone;

  static Parts real();
};

}  // namespace dictation

class DictationService {
 public:
  // The service with empty slots, no session and an empty transcript.
  // `inject_enabled` is false only when VELLORA_INJECT is exactly "0";
  // `keep_models` is true only when VELLORA_KEEP_MODELS is exactly "1".
  DictationService();
  explicit DictationService(dictation::Parts parts);
  // A session still running goes on, detached, with its own references.
  ~DictationService();
  DictationService(const DictationService&) = delete;
  DictationService& operator=(const DictationService&) = delete;

  // Loads what is missing (the engine, and the corrector when a path is
  // given), sets `running` and starts the session thread, which keeps a copy
  // of `app`. Returns success at once, doing nothing, while a session is
  // running or another start is still loading. A failed load is returned
  // unchanged. May take many seconds: never call it on the event-loop thread.
  Status start(const platform::AppHandle& app, const std::filesystem::path& model_path, std::string_view language,
               const std::optional<std::filesystem::path>& corrector_path);

  // Clears `running`, waits for the session thread, empties both slots
  // unless `keep_models` is set, empties the partial text and emits
  // "dictation://status" "idle" and "dictation://cleared". Also valid with no
  // session. Waits for the session: never call it on the event-loop thread.
  Status stop(const platform::AppHandle& app);

  // Fills an empty engine slot with load(model_path, language), holding the
  // slot's lock for the whole load. A filled slot is kept as it is, whatever
  // it was loaded with.
  static Status warm_up(dictation::EngineSlot& slot, const std::filesystem::path& model_path,
                        std::string_view language, const dictation::EngineLoader& load);

  // warm_up with this service's engine slot, then fills an empty corrector
  // slot when a corrector path is given. No session, no event.
  Status warm_all(const std::filesystem::path& model_path, std::string_view language,
                  const std::optional<std::filesystem::path>& corrector_path);

  // Empties both slots without waiting: a slot that is busy (loading) or
  // broken is left alone. Prints its line either way.
  void drop_models();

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

  // The fields, in their declared order.

  // A session is wanted and, once set by start, running.
  const std::shared_ptr<std::atomic<bool>> running;
  // The session thread started by the last successful start.
  Locked<std::optional<std::thread>> session;
  const std::shared_ptr<dictation::EngineSlot> engine;
  const std::shared_ptr<dictation::CorrectorSlot> corrector;
  const std::shared_ptr<Locked<TranscriptState>> transcript_state;
  // Type corrected text into the focused application.
  const std::shared_ptr<std::atomic<bool>> inject_enabled;
  // Keep both slots filled after a session ends.
  const std::shared_ptr<std::atomic<bool>> keep_models;

 private:
  Status fill_corrector(const std::optional<std::filesystem::path>& corrector_path, std::string_view language);

  dictation::Parts parts_;
  // Set from the beginning of a start until its session thread has taken
  // the models out of their slots (or the start failed).
  std::shared_ptr<std::atomic<bool>> starting_;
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

// Emits "dictation://error" with the message, then "dictation://status"
// "idle". Failures to emit are ignored.
void app_emit_error(const platform::AppHandle& app, std::string_view message);

// The body of one session, on the session thread: opens the microphone,
// feeds its blocks to the pipeline, turns the pipeline's events into
// transcript changes, clipboard copies, typing and window events, flushes
// the last utterance when `running` clears, and hands the engine and the
// corrector back to their slots. A failed transcription fails the session;
// the models are then freed instead of handed back.
Status run_session(platform::AppHandle app, WhisperEngine engine, AnyCorrector corrector,
                   std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<Locked<TranscriptState>> transcript,
                   std::shared_ptr<EngineSlot> engine_slot, std::shared_ptr<CorrectorSlot> corrector_slot,
                   std::shared_ptr<std::atomic<bool>> inject_enabled,
                   const MicrophoneOpener& open_microphone);

}  // namespace dictation
}  // namespace vellora
