// The body of one dictation session.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/channel.h"
#include "core/pipeline.h"
#include "platform/accessibility.h"
#include "shell/clipboard.h"
#include "shell/diagnostics.h"
#include "shell/dictation.h"
#include "shell/hallucination.h"
#include "shell/injector.h"
#include "shell/settings.h"

namespace vellora::dictation {
namespace {

using namespace std::chrono_literals;
using SessionPipeline = pipeline::Pipeline<WhisperEngine, AnyCorrector>;

// How long the session waits for audio before it looks at `running` again.
constexpr auto kAudioWait = 100ms;
// How long a final waits for its corrected text before its own text is typed.
constexpr auto kPendingDue = 700ms;

constexpr std::string_view kNotTrustedWarning =
    "[inject] Erişilebilirlik izni YOK — Ayarlar > İzinler'den izin verin"
    "              (Sistem Ayarları > Gizlilik ve Güvenlik > Erişilebilirlik)";

// A final whose corrected text has not (yet) replaced it.
struct PendingFinal {
  std::string text;
  std::chrono::steady_clock::time_point handled_at;
};

class Session {
 public:
  explicit Session(const SessionRefs& refs)
      : app_(refs.app), transcript_(refs.fields.transcript), inject_enabled_(refs.fields.inject_enabled), now_(refs.now) {}

  // At the start of every pass of the loop; the clock is read on every pass,
  // pending final or not, so that a pass can be told by its read.
  void type_pending_when_due() {
    const auto now = now_();
    if (!pending_ || now - pending_->handled_at < kPendingDue) return;
    (void)type(pending_->text);
    pending_.reset();
  }

  void handle(const pipeline::PipelineEvent& event) {
    if (auto* partial = std::get_if<pipeline::Partial>(&event)) {
      fmt::print(stderr, "[dictation] partial: {} | {}\n", partial->stable, partial->unstable);
      change_transcript([&](TranscriptState& t) {
        t.stable = partial->stable;
        t.unstable = partial->unstable;
      });
      emit("dictation://partial", nlohmann::json{{"stable", partial->stable}, {"unstable", partial->unstable}});
    } else if (auto* final = std::get_if<pipeline::Final>(&event)) {
      if (hallucination::is_hallucination(final->text)) {
        fmt::print(stderr, "[dictation] halüsinasyon atıldı: {}\n", final->text);
        change_transcript(clear_partial);
        return;
      }
      fmt::print(stderr, "[dictation] final: {}\n", final->text);
      add_final(final->text);
      // Read anew for every final, so that a change applies to the next one.
      if (settings::load().copy_to_clipboard) clipboard::copy(final->text);
      pending_ = PendingFinal{final->text, now_()};
      emit("dictation://final", final->text);
    } else if (auto* corrected = std::get_if<pipeline::Corrected>(&event)) {
      if (hallucination::is_hallucination(corrected->text)) return;
      fmt::print(stderr, "[dictation] corrected: {}\n", corrected->text);
      replace_last_final(corrected->text);
      pending_.reset();
      if (type(corrected->text)) fmt::print(stderr, "[inject] yazıldı ({} kr)\n", corrected->text.size());
      emit("dictation://corrected", corrected->text);
    }
  }

  // The flush's events go to the transcript and the window only: nothing of
  // them is copied, typed or made pending.
  void handle_flushed(const pipeline::PipelineEvent& event) {
    if (auto* final = std::get_if<pipeline::Final>(&event)) {
      if (hallucination::is_hallucination(final->text)) {
        fmt::print(stderr, "[dictation] halüsinasyon atıldı (flush): {}\n", final->text);
        return;
      }
      fmt::print(stderr, "[dictation] final (flush): {}\n", final->text);
      add_final(final->text);
      emit("dictation://final", final->text);
    } else if (auto* corrected = std::get_if<pipeline::Corrected>(&event)) {
      if (hallucination::is_hallucination(corrected->text)) return;
      replace_last_final(corrected->text);
      emit("dictation://corrected", corrected->text);
    }
  }

 private:
  static void clear_partial(TranscriptState& t) {
    t.stable.clear();
    t.unstable.clear();
  }

  void add_final(const std::string& text) {
    change_transcript([&](TranscriptState& t) {
      t.finals.push_back(text);
      clear_partial(t);
    });
  }
  // With no finals (the window cleared them meanwhile) nothing changes.
  void replace_last_final(const std::string& text) {
    change_transcript([&](TranscriptState& t) {
      if (!t.finals.empty()) t.finals.back() = text;
    });
  }

  // Types the text when typing is on; whether it was typed. A failure is
  // printed here.
  bool type(const std::string& text) {
    if (!inject_enabled_->load()) return false;
    auto typed = injector::type_text(text);
    if (!typed) fmt::print(stderr, "[inject] {:#}\n", typed.error());
    return typed.has_value();
  }

  // The transcript's lock is held for this one change only; a broken lock
  // skips the change.
  template <class Change>
  void change_transcript(Change change) {
    auto guard = transcript_->lock();
    if (!guard.broken()) change(*guard);
  }

  void emit(std::string_view event, const nlohmann::json& payload) { (void)app_.emit(event, payload); }

  platform::AppHandle app_;
  std::shared_ptr<Locked<TranscriptState>> transcript_;
  std::shared_ptr<std::atomic<bool>> inject_enabled_;
  Clock now_;
  std::optional<PendingFinal> pending_;
};

// What a session gives back at its end, and what it frees instead.
struct HandBack {
  std::optional<WhisperEngine> engine;
  std::optional<AnyCorrector> corrector;
  // Something was freed because it is no longer wanted there (not for a
  // broken slot): the release is said.
  bool unwanted = false;
};

// Puts a model back into its slot while it is still the chosen one and the
// slot is empty. A model chosen away from (or deleted) meanwhile, or one
// whose slot was filled since with the model chosen since, is given back to
// the caller, which frees it; so is one whose slot is broken.
template <class Model, class Source>
std::optional<Model> hand_back(Locked<std::optional<dictation::Loaded<Model, Source>>>& slot, Model model,
                               Source source, bool wanted, bool& unwanted) {
  auto guard = slot.lock();
  if (guard.broken()) return std::optional<Model>(std::move(model));
  if (!wanted || guard->has_value()) {
    unwanted = true;
    return std::optional<Model>(std::move(model));
  }
  guard->emplace(dictation::Loaded<Model, Source>{std::move(model), std::move(source)});
  return std::nullopt;
}

}  // namespace

Status run_session(const SessionRefs& refs, WhisperEngine engine, AnyCorrector corrector) {
  const std::atomic<bool>& running = *refs.running;
  // The models live here until the pipeline takes them, so that every early
  // exit frees them (and with the corrector its llama-server) before it returns.
  std::optional<WhisperEngine> own_engine(std::move(engine));
  std::optional<AnyCorrector> own_corrector(std::move(corrector));

  // A session that ends early frees its models instead of handing them back.
  auto free_models = [&] {
    own_engine.reset();
    own_corrector.reset();
    say_released();
  };
  if (!running.load()) {
    fmt::print(stderr, "[dictation] başlatma iptal edildi (durdurma istendi)\n");
    free_models();
    return {};
  }

  auto [sender, receiver] = channel::unbounded<audio::Block>();
  auto opened = refs.open_microphone(std::move(sender));
  if (!opened) {
    free_models();
    return fail(opened.error());
  }
  std::optional<audio::Microphone> microphone(std::move(*opened));
  fmt::print(stderr, "[dictation] mikrofon: {} @ {} Hz — dinliyorum\n", microphone->name(), microphone->sample_rate());
  diagnostics::log(fmt::format("[dictation] mikrofon açıldı: {} @ {} Hz", microphone->name(), microphone->sample_rate()));
  emit_status(refs.app, "recording");

  if (refs.fields.inject_enabled->load() && !platform::accessibility_trusted()) fmt::print(stderr, "{}\n", kNotTrustedWarning);

  // Declared after the microphone: an early return frees the pipeline, with
  // the models in it, before the microphone closes.
  std::optional<SessionPipeline> pipeline(std::in_place, std::move(*own_engine), std::move(*own_corrector));
  own_engine.reset();
  own_corrector.reset();
  // A failed transcription frees the pipeline with the models in it.
  auto failed = [&](const Error& error) {
    pipeline.reset();
    say_released();
    return fail(error);
  };
  Session session(refs);

  // What queues up behind the block in hand, so that a partial decode the
  // speaker's pause has made pointless is given up for the final one. The
  // decoder asks from the thread that started it; the receiver is this
  // thread's alone, so from any other thread nothing is seen waiting.
  const std::thread::id session_thread = std::this_thread::get_id();
  const pipeline::WaitingBlocks waiting = [&receiver, session_thread](std::size_t first, const auto& visit) {
    if (std::this_thread::get_id() != session_thread) return;
    receiver.peek(first, [&visit](const audio::Block& block) { return visit(block); });
  };

  bool listening = running.load();
  while (listening) {
    session.type_pending_when_due();
    auto block = receiver.recv_timeout(kAudioWait);
    if (!block) {
      if (block.error() == channel::RecvError::Closed) break;  // the microphone's side is gone
      listening = running.load();
      continue;
    }
    auto events = pipeline->push_block(*block, waiting);
    if (!events) return failed(events.error());
    for (const auto& event : *events) session.handle(event);
    listening = running.load();
  }

  // Blocks that arrive during the flush are not read; the microphone stays
  // open until it is done.
  auto flushed = pipeline->flush();
  if (!flushed) return failed(flushed.error());
  for (const auto& event : *flushed) session.handle_flushed(event);

  microphone.reset();
  auto [session_engine, session_corrector] = std::move(*pipeline).into_parts();
  pipeline.reset();
  // Read once, for both: a change that comes after this look is carried out
  // by whoever made it, once this session has ended.
  const bool wanted = refs.models_wanted();
  HandBack refused;
  refused.engine = hand_back(*refs.fields.engine_slot, std::move(session_engine), refs.sources.speech, wanted,
                             refused.unwanted);
  refused.corrector = hand_back(*refs.fields.corrector_slot, std::move(session_corrector), refs.sources.corrector,
                                wanted, refused.unwanted);

  diagnostics::log("[dictation] oturum kapandı");
  fmt::print(stderr, "[dictation] oturum kapandı\n");
  // What the slots refused is freed on the way out.
  refused.engine.reset();
  refused.corrector.reset();
  if (refused.unwanted) say_released();
  return {};
}

}  // namespace vellora::dictation
