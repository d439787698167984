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
#pragma once

#include <concepts>
#include <cstdio>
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
  Result<std::vector<PipelineEvent>> push_block(std::span<const float> samples) {
    std::vector<PipelineEvent> events;
    for (auto& event : segmenter_.push_block(samples)) {
      if (std::holds_alternative<segment::Tick>(event)) {
        // The segment so far is copied: the segmenter keeps appending to it.
        const std::vector<float> so_far = segmenter_.segment_samples;
        auto text = transcriber_.transcribe(so_far);
        if (!text) return fail(text.error());
        std::vector<std::string> words = text::split_whitespace(*text);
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
  Status handle_closed(std::vector<float> samples, bool from_flush, std::vector<PipelineEvent>& events) {
    auto text = transcriber_.transcribe(samples);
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
};

}  // namespace vellora::pipeline
