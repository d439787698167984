/*
 * Drives whisper.cpp through a whisper_api::Api table. load checks the model path, creates one
 * context and one decoding state, and wraps them in State, which hands both over on move and frees
 * the state before the context. Every public call goes through decode. decode sets fixed greedy
 * parameters and picks the language. It wires an optional abandon check into whisper.cpp's abort
 * callback, then joins the segment texts that are valid UTF-8 and trims the result. With "auto",
 * each completed automatic decode feeds note_detection, and transcribe_or_abandon retries an empty
 * result in the last detected language.
 */
#include "engine/whisper_engine.h"

#include <sched.h>

#include <climits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"

namespace vellora {
namespace {

// Descriptions of whisper.cpp's failures, as the layer above it words them.
constexpr const char* kInitFailed = "Failed to create a new whisper context.";

// Turns a nonzero whisper_full_with_state code into text. Codes -1, 7 and 8 have fixed wording;
// any other code, such as 3, gives the generic message ending in "Error code: 3".
std::string decode_failure(int code) {
  switch (code) {
    case -1:
      return "Failed to calculate the spectrogram for some reason.";
    case 7:
      return "Failed to run the encoder.";
    case 8:
      return "Failed to run the decoder.";
    default:
      return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", code);
  }
}

// Every decode failure carries the same top-level message, with the specific cause chained beneath
// it.
std::unexpected<Error> decode_error(std::string cause) {
  return fail(Error("whisper çözümü başarısız").caused_by(std::move(cause)));
}

// whisper.cpp's abort callback over an AbandonCheck. Once it has said yes it
// keeps saying yes without asking again.
struct Abandonment {
  // The referenced check must outlive this object; decode keeps both on its own stack for the
  // whole whisper.cpp call.
  const pipeline::AbandonCheck& check;
  bool abandoned = false;

  // Static, so it fits whisper.cpp's plain function-pointer callback, with data being the
  // registered Abandonment. The latched flag lets decode later tell an abort it caused from any
  // other nonzero code.
  static bool ask(void* data) {
    auto* self = static_cast<Abandonment*>(data);
    if (!self->abandoned) self->abandoned = self->check();
    return self->abandoned;
  }
};

}  // namespace

// Nulls both handles in other, so the moved-from State's release frees nothing; api_ is only
// borrowed and simply copied.
WhisperEngine::State::State(State&& other) noexcept
    : api_(other.api_), ctx_(std::exchange(other.ctx_, nullptr)), state_(std::exchange(other.state_, nullptr)) {}

WhisperEngine::State& WhisperEngine::State::operator=(State&& other) noexcept {
  if (this != &other) {
    // Frees what this State held before taking other's handles, so assigning over a live State
    // does not leak its model; the self-check keeps it from freeing the handles it would then take
    // back.
    release();
    api_ = other.api_;
    ctx_ = std::exchange(other.ctx_, nullptr);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

// Each handle is nulled as it is freed, so a later release, as from the destructor after a
// move-assign, does nothing.
void WhisperEngine::State::release() {
  if (state_) api_->free_state(std::exchange(state_, nullptr));
  if (ctx_) api_->free(std::exchange(ctx_, nullptr));
}

// 16 CPUs give 8. 4 CPUs give a half of 2, which is not above 2, so 2. 1 CPU gives 0, so 2.
// Unknown gives 4.
int WhisperEngine::thread_count(std::optional<unsigned> parallelism) {
  if (!parallelism) return 4;
  const unsigned half = *parallelism / 2;
  return half > 2 ? static_cast<int>(half) : 2;
}

// Prefers the affinity mask, which counts only CPUs this process may use. It falls back to
// hardware_concurrency when the call fails or the mask is empty, and to none when that reports 0.
std::optional<unsigned> WhisperEngine::available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  if (n > 0) return n;
  return std::nullopt;
}

Result<WhisperEngine> WhisperEngine::load(const std::filesystem::path& model_path, std::string_view language,
                                          whisper_api::Api& api) {
  const std::string& path = model_path.native();
  if (!text::is_valid_utf8(path)) return fail("model yolu UTF-8 olmalı");
  // A NUL would silently cut the path once it is passed on as c_str(), so it is refused here with
  // its index.
  if (const auto nul = path.find('\0'); nul != std::string::npos) {
    return fail(Error("whisper modeli yüklenemedi")
                    .caused_by(fmt::format("A null byte was detected in a user-provided string. Index: {}", nul)));
  }

  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  whisper_context* ctx = api.init_from_file_with_params_no_state(path.c_str(), params);
  if (!ctx) return fail(Error("whisper modeli yüklenemedi").caused_by(kInitFailed));

  // No State owns the context yet, so it is freed here by hand when the state cannot be made.
  whisper_state* state = api.init_state(ctx);
  if (!state) {
    api.free(ctx);
    return fail(Error("whisper state kurulamadı").caused_by(kInitFailed));
  }

  // The thread count is fixed once, from the CPUs available at load time.
  return WhisperEngine(State(&api, ctx, state), std::string(language), thread_count(available_parallelism()));
}

Result<std::string> WhisperEngine::run(std::span<const float> samples,
                                       std::optional<std::string_view> language_override) {
  auto text = decode(samples, language_override, nullptr);
  if (!text) return fail(text.error());
  return std::move(**text);
}

Result<std::optional<std::string>> WhisperEngine::decode(std::span<const float> samples,
                                                         std::optional<std::string_view> language_override,
                                                         const pipeline::AbandonCheck* abandon) {
  // An empty buffer is an error, not empty text.
  if (samples.empty()) return decode_error("Input sample buffer was empty.");
  // whisper.cpp counts samples in an int; a longer buffer would wrap.
  if (samples.size() > static_cast<std::size_t>(INT_MAX)) return decode_error("Input sample buffer is too long.");

  whisper_api::Api& api = state_.api();
  // Greedy sampling with best_of 5; no_context keeps each decode from being prompted by the
  // previous decode's text.
  whisper_full_params params = api.full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 5;
  params.n_threads = n_threads_;
  params.no_context = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_blank = true;
  params.temperature_inc = 0.0f;
  params.no_speech_thold = 0.45f;

  // The string must outlive the call: whisper.cpp keeps only the pointer.
  std::optional<std::string> language;
  // Order of choice: the override, then the fixed language when not "auto", then the locked
  // language. Otherwise the pointer stays null and whisper.cpp detects.
  if (language_override) {
    language.emplace(*language_override);
  } else if (!detects()) {
    language = language_;
  } else if (locked_language_) {
    language = locked_language_;
  }
  params.language = language ? language->c_str() : nullptr;

  std::optional<Abandonment> abandonment;
  if (abandon) {
    abandonment.emplace(*abandon);
    // Asked once before starting, so a decode that is already pointless never runs; an empty
    // optional means abandoned, distinct from an error.
    if (Abandonment::ask(&*abandonment)) return std::optional<std::string>();
    params.abort_callback = &Abandonment::ask;
    params.abort_callback_user_data = &*abandonment;
  }

  const int code =
      api.full_with_state(state_.ctx(), state_.get(), params, samples.data(), static_cast<int>(samples.size()));
  // A decode that stopped because it was asked to is no failure. One that
  // was asked to only as it ended has its whole result, and keeps it.
  if (code != 0 && abandonment && abandonment->abandoned) return std::optional<std::string>();
  if (code != 0) return decode_error(decode_failure(code));

  std::string joined;
  const int segments = api.full_n_segments_from_state(state_.get());
  for (int i = 0; i < segments; ++i) {
    const char* segment = api.full_get_segment_text_from_state(state_.get(), i);
    // A segment with null text or invalid UTF-8 is dropped without failing the decode; the rest
    // are concatenated with no separator.
    if (!segment) continue;
    std::string_view piece(segment);
    if (!text::is_valid_utf8(piece)) continue;
    joined += piece;
  }

  // Also runs after a decode in the locked language, so detection keeps being recorded; abandoned
  // and failed decodes returned earlier and leave it untouched.
  if (detects() && !language_override) note_detection(api.lang_str(api.full_lang_id_from_state(state_.get())));

  return std::optional<std::string>(text::trim(joined));
}

// "en","en" gives streaks 1, 2 and locks "en". "en","tr","tr" gives 1, 1, 2 and locks "tr". A
// differing code resets the streak but keeps any lock. A null code clears only last_detected_. The
// cap keeps the uint8 counter from wrapping.
void WhisperEngine::note_detection(const char* code) {
  if (!code) {
    last_detected_.reset();
    return;
  }
  if (last_detected_ && *last_detected_ == code) {
    if (detect_streak_ < UINT8_MAX) ++detect_streak_;
    if (detect_streak_ >= 2) locked_language_ = code;
  } else {
    detect_streak_ = 1;
  }
  last_detected_ = code;
}

Result<std::string> WhisperEngine::transcribe(std::span<const float> samples) {
  auto text = transcribe_or_abandon(samples, nullptr);
  if (!text) return fail(text.error());
  return std::move(**text);
}

Result<std::optional<std::string>> WhisperEngine::transcribe_partial(std::span<const float> samples,
                                                                     const pipeline::AbandonCheck& abandon) {
  return transcribe_or_abandon(samples, &abandon);
}

Result<std::optional<std::string>> WhisperEngine::transcribe_or_abandon(std::span<const float> samples,
                                                                        const pipeline::AbandonCheck* abandon) {
  auto text = decode(samples, std::nullopt, abandon);
  // Errors and abandonment pass through unchanged.
  if (!text || !*text) return text;
  if ((*text)->empty() && detects() && last_detected_) {
    const std::string detected = *last_detected_;
    // The retry passes the detected code as an override, so it neither detects nor moves the
    // streak.
    return decode(samples, detected, abandon);
  }
  return text;
}

}  // namespace vellora
