// Turns audio blocks into text events.
//
// The pipeline owns a Segmenter, a transcriber and a corrector. Every
// `tick_secs` of an open segment it re-transcribes the whole segment and
// reports a partial text split into a stable and an unstable part; when a
// segment closes it transcribes it once more into a final text and corrects
// that at once. A correction failure never fails the call: the final text is
// reported again as the corrected one.
//
// The pipeline is generic over the two parts; the application uses it with
// WhisperEngine and AnyCorrector, and takes both back with into_parts() at
// the end of a session.
//
// A partial decode can be given up when it has become pointless: the owner
// passes the blocks that already wait behind the current one, and once they
// would close the segment (the speaker has stopped), the decode of the tick
// is abandoned so that the segment's final decode starts at once. An
// abandoned tick gives no partial and leaves the segment open, as a failed
// one would, without failing the call.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/agreement.h"
#include "core/error.h"
#include "core/segment.h"
#include "core/text.h"

namespace vellora::pipeline {

struct Partial {
  std::string stable;
  std::string unstable;
  bool operator==(const Partial&) const = default;
};
struct Final {
  std::string text;  // never blank
  bool operator==(const Final&) const = default;
};
struct Corrected {
  std::string text;  // the corrector's output, or the final's text when correction failed
  bool operator==(const Corrected&) const = default;
};
using PipelineEvent = std::variant<Partial, Final, Corrected>;

// A speech recogniser: 16 kHz mono samples in, text out.
template <class T>
concept Transcriber = requires(T& t, std::span<const float> samples) {
  { t.transcribe(samples) } -> std::same_as<Result<std::string>>;
  { t.detected_language() } -> std::same_as<std::optional<std::string>>;
};

// Asked now and then while a partial decode runs, on the thread that
// called push_block; true gives the decode up.
using AbandonCheck = std::function<bool()>;

// A transcriber whose partial decodes can be given up midway: none when
// `abandon` said so.
template <class T>
concept AbandonableTranscriber =
    Transcriber<T> && requires(T& t, std::span<const float> samples, const AbandonCheck& abandon) {
      { t.transcribe_partial(samples, abandon) } -> std::same_as<Result<std::optional<std::string>>>;
    };

// The blocks that arrived after the one being handled and wait their turn,
// oldest first: calls `visit` on each from the `first`-th on, until `visit`
// returns false. Asked during a partial decode, on the thread that called
// push_block; it must not take the blocks away.
using WaitingBlocks =
    std::function<void(std::size_t first, const std::function<bool(std::span<const float>)>& visit)>;

// A text corrector.
template <class C>
concept Corrector = requires(C& c, std::string_view text) {
  { c.correct(text) } -> std::same_as<Result<std::string>>;
};

template <Transcriber T, Corrector C>
class Pipeline {
 public:
  Pipeline(T transcriber, C corrector) : transcriber_(std::move(transcriber)), corrector_(std::move(corrector)) {}

  // One block from the microphone. The list is empty, one Partial, or a
  // Final followed by its Corrected. A transcription error ends the call.
  // `waiting`, when given, shows the blocks queued behind this one: a
  // partial decode that they make pointless is abandoned.
  Result<std::vector<PipelineEvent>> push_block(std::span<const float> samples,
                                                const WaitingBlocks& waiting = {}) {
    std::vector<PipelineEvent> events;
    for (auto& event : segmenter_.push_block(samples)) {
      if (std::holds_alternative<segment::Tick>(event)) {
        auto partial = transcribe_tick(waiting);
        if (!partial) return fail(partial.error());
        // Abandoned: no partial; the segment stays open with its word count.
        if (!*partial) continue;
        const std::string& text = **partial;
        std::vector<std::string> words = text::split_whitespace(text);
        segmenter_.word_count = words.size();
        if (words.empty()) {
          prev_words_.clear();
          continue;
        }
        auto [stable, unstable] = agreement::split_stable(prev_words_, words);
        events.push_back(Partial{text::join(stable, " "), text::join(unstable, " ")});
        prev_words_ = std::move(words);
      } else if (auto* closed = std::get_if<segment::Segment>(&event)) {
        auto handled = handle_closed(std::move(closed->samples), /*from_flush=*/false, events);
        if (!handled) return fail(handled.error());
      }
    }
    return events;
  }

  // Ends a segment still open at the end of a session.
  Result<std::vector<PipelineEvent>> flush() {
    std::vector<PipelineEvent> events;
    auto samples = segmenter_.flush();
    if (!samples) return events;
    auto handled = handle_closed(std::move(*samples), /*from_flush=*/true, events);
    if (!handled) return fail(handled.error());
    return events;
  }

  // Hands the transcriber and the corrector back; the rest is dropped.
  std::pair<T, C> into_parts() && { return {std::move(transcriber_), std::move(corrector_)}; }

  segment::Segmenter& segmenter() { return segmenter_; }
  const std::vector<std::string>& prev_words() const { return prev_words_; }

 private:
  // True once the blocks waiting behind the tick's block would close the
  // open segment; looks only at blocks it has not seen yet.
  class WaitingCloses {
   public:
    WaitingCloses(const segment::Segmenter& segmenter, const WaitingBlocks& waiting)
        : ahead_(segmenter), waiting_(waiting) {}
    bool operator()() {
      if (!ahead_.closes()) waiting_(ahead_.fed(), [this](std::span<const float> block) { return !ahead_.feed(block); });
      return ahead_.closes();
    }

   private:
    segment::LookAhead ahead_;
    const WaitingBlocks& waiting_;
  };

  // The tick's decode of the segment so far; none when it was abandoned.
  Result<std::optional<std::string>> transcribe_tick(const WaitingBlocks& waiting) {
    // A copy, since the segmenter goes on appending to the segment; its
    // memory is kept from tick to tick.
    tick_samples_.assign(segmenter_.segment_samples.begin(), segmenter_.segment_samples.end());
    if constexpr (AbandonableTranscriber<T>) {
      if (waiting) {
        WaitingCloses closes(segmenter_, waiting);
        if (closes()) return std::optional<std::string>();
        return transcriber_.transcribe_partial(tick_samples_, std::ref(closes));
      }
    }
    auto text = transcriber_.transcribe(tick_samples_);
    if (!text) return fail(text.error());
    return std::optional<std::string>(std::move(*text));
  }

  Status handle_closed(std::vector<float> samples, bool from_flush, std::vector<PipelineEvent>& events) {
    auto text = transcriber_.transcribe(samples);
    segmenter_.recycle(std::move(samples));
    if (!text) return fail(text.error());
    prev_words_.clear();
    if (text::is_blank(*text)) return {};
    events.push_back(Final{*text});
    auto corrected = corrector_.correct(*text);
    if (corrected) {
      events.push_back(Corrected{std::move(*corrected)});
    } else {
      fmt::print(stderr, "[pipeline] düzeltme hatası{}: {:#}\n", from_flush ? " (flush)" : "", corrected.error());
      events.push_back(Corrected{*text});
    }
    return {};
  }

  segment::Segmenter segmenter_;
  T transcriber_;
  C corrector_;
  std::vector<std::string> prev_words_;
  std::vector<float> tick_samples_;
};

}  // namespace vellora::pipeline
