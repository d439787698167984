// The speech recogniser: whisper.cpp behind the pipeline's Transcriber
// interface.
//
//   auto engine = WhisperEngine::load("ggml-small.bin", "auto");
//   auto text = engine->transcribe(samples);   // 16 kHz mono
//
// One model and one decoding state for the engine's whole life; every call
// decodes its buffer completely with fixed parameters. With the language
// "auto", each decode detects the language, and once the same language has
// been detected twice in a row it is locked and used for every later decode.
// The engine moves, never copies; it frees the state, then the model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/pipeline.h"
#include "engine/whisper_api.h"

namespace vellora {

class WhisperEngine {
 public:
  // `language` is "auto" or a language code ("en", "tr", …).
  static Result<WhisperEngine> load(const std::filesystem::path& model_path, std::string_view language,
                                    whisper_api::Api& api = whisper_api::library());

  // One full decode of `samples`; `language_override` replaces the language
  // and turns detection off for this decode.
  Result<std::string> run(std::span<const float> samples, std::optional<std::string_view> language_override);

  // The Transcriber method: run(), and with "auto" a second decode in the
  // language just detected when the first one gave no text.
  Result<std::string> transcribe(std::span<const float> samples);

  // transcribe() for a partial decode that newer audio may make pointless:
  // `abandon` is asked before each decode and often during it (between the
  // steps of whisper.cpp's computation, on this thread), and once it answers
  // true the decode stops and the answer is none. An abandoned decode leaves
  // the detection state as it was.
  Result<std::optional<std::string>> transcribe_partial(std::span<const float> samples,
                                                        const pipeline::AbandonCheck& abandon);

  // The language code detected by the last automatic decode, if any.
  std::optional<std::string> detected_language() const { return last_detected_; }

  // Decoding threads for a machine of `parallelism` logical CPUs (none: not
  // known): half of them, at least 2; 4 when unknown.
  static int thread_count(std::optional<unsigned> parallelism);
  // The CPUs this process may run on; none when that cannot be found out.
  static std::optional<unsigned> available_parallelism();

  int n_threads() const { return n_threads_; }

 private:
  // The decoding state and the model it was created from. Freed in that
  // order: the state first, then the model.
  class State {
   public:
    State(whisper_api::Api* api, whisper_context* ctx, whisper_state* state) : api_(api), ctx_(ctx), state_(state) {}
    State(State&& other) noexcept;
    State& operator=(State&& other) noexcept;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { release(); }

    whisper_api::Api& api() const { return *api_; }
    whisper_context* ctx() const { return ctx_; }
    whisper_state* get() const { return state_; }

   private:
    void release();

    whisper_api::Api* api_;
    whisper_context* ctx_;
    whisper_state* state_;
  };

  WhisperEngine(State state, std::string language, int n_threads)
      : state_(std::move(state)), language_(std::move(language)), n_threads_(n_threads) {}

  bool detects() const { return language_ == "auto"; }
  void note_detection(const char* code);
  // run(), given up (none) once `abandon`, when given, answers true.
  Result<std::optional<std::string>> decode(std::span<const float> samples,
                                            std::optional<std::string_view> language_override,
                                            const pipeline::AbandonCheck* abandon);
  Result<std::optional<std::string>> transcribe_or_abandon(std::span<const float> samples,
                                                          const pipeline::AbandonCheck* abandon);

  State state_;
  std::string language_;
  std::optional<std::string> last_detected_;
  std::optional<std::string> locked_language_;
  std::int32_t n_threads_;
  std::uint8_t detect_streak_ = 0;
};

static_assert(pipeline::AbandonableTranscriber<WhisperEngine>);

}  // namespace vellora
