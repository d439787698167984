#include "core/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

namespace vellora::pipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::vector<float> kLoud(1600, 0.1f);
const std::vector<float> kQuiet(1600, 0.0f);

// Returns the scripted results in order and records the lengths it was given.
struct ScriptedTranscriber {
  ScriptedTranscriber(std::initializer_list<Result<std::string>> results) : script(results) {}

  std::deque<Result<std::string>> script;
  std::vector<std::size_t> calls;

  Result<std::string> transcribe(std::span<const float> samples) {
    calls.push_back(samples.size());
    if (script.empty()) return std::string();
    auto next = std::move(script.front());
    script.pop_front();
    return next;
  }
  std::optional<std::string> detected_language() { return std::nullopt; }
};

struct UpperCorrector {
  std::vector<std::string> seen;
  Result<std::string> correct(std::string_view text) {
    seen.emplace_back(text);
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
};

struct FailingCorrector {
  Result<std::string> correct(std::string_view) {
    return fail(Error("düzeltme isteği gönderilemedi").caused_by("timed out"));
  }
};

template <class C>
using TestPipeline = Pipeline<ScriptedTranscriber, C>;

template <class C>
std::vector<PipelineEvent> push_all(TestPipeline<C>& p, const std::vector<float>& block, int n) {
  std::vector<PipelineEvent> all;
  for (int i = 0; i < n; ++i) {
    auto events = p.push_block(block);
    EXPECT_TRUE(events.has_value()) << events.error().long_form();
    if (events) all.insert(all.end(), events->begin(), events->end());
  }
  return all;
}

TEST(PipelineTest, PartialsAgreeOnTheirLeadingWords) {
  TestPipeline<UpperCorrector> p(ScriptedTranscriber{"a b c", "a b d e"}, {});
  // Opening block, then 15 blocks to the first tick, 15 more to the second.
  EXPECT_THAT(push_all(p, kLoud, 16), ElementsAre(PipelineEvent(Partial{"", "a b c"})));
  EXPECT_EQ(p.segmenter().word_count, 3u);
  EXPECT_THAT(push_all(p, kLoud, 15), ElementsAre(PipelineEvent(Partial{"a b", "d e"})));
  EXPECT_EQ(p.segmenter().word_count, 4u);
  EXPECT_THAT(p.prev_words(), ElementsAre("a", "b", "d", "e"));
}

TEST(PipelineTest, TickTranscribesACopyOfTheWholeOpenSegment) {
  TestPipeline<UpperCorrector> p(ScriptedTranscriber{"x", "x y"}, {});
  push_all(p, kLoud, 31);
  auto [t, c] = std::move(p).into_parts();
  EXPECT_THAT(t.calls, ElementsAre(16u * 1600u, 31u * 1600u));
}

TEST(PipelineTest, BlankPartialResetsWordsAndEmitsNothing) {
  TestPipeline<UpperCorrector> p(ScriptedTranscriber{"a b", "   ", "a b"}, {});
  push_all(p, kLoud, 16);
  EXPECT_THAT(push_all(p, kLoud, 15), IsEmpty());
  EXPECT_EQ(p.segmenter().word_count, 0u);
  EXPECT_THAT(p.prev_words(), IsEmpty());
  EXPECT_THAT(push_all(p, kLoud, 15), ElementsAre(PipelineEvent(Partial{"", "a b"})));
}

TEST(PipelineTest, ClosedSegmentGivesFinalThenCorrected) {
  // The 10th quiet block is the tick at 1.5 s; its one word makes the 12th close.
  TestPipeline<UpperCorrector> p(ScriptedTranscriber{"merhaba", "merhaba dünya"}, {});
  push_all(p, kLoud, 5);
  auto events = push_all(p, kQuiet, 12);
  EXPECT_THAT(events, ElementsAre(PipelineEvent(Partial{"", "merhaba"}), PipelineEvent(Final{"merhaba dünya"}),
                                  PipelineEvent(Corrected{"MERHABA DüNYA"})));
  EXPECT_THAT(p.prev_words(), IsEmpty());
}

TEST(PipelineTest, FinalKeepsTheTranscriberTextUntrimmed) {
  TestPipeline<UpperCorrector> p(ScriptedTranscriber{"", " hi there "}, {});
  push_all(p, kLoud, 5);
  auto events = push_all(p, kQuiet, 18);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<Final>(events[0]).text, " hi there ");
}

TEST(PipelineTest, WhitespaceOnlySegmentEmitsNothingAndClearsWords) {
  TestPipeline<UpperCorrector> p(ScriptedTranscriber{"a", "\u3000 \t"}, {});
  push_all(p, kLoud, 16);
  ASSERT_THAT(p.prev_words(), ElementsAre("a"));
  EXPECT_THAT(push_all(p, kQuiet, 18), IsEmpty());
  EXPECT_THAT(p.prev_words(), IsEmpty());
}

TEST(PipelineTest, FirstPartialAfterDiscardComparesWithDiscardedPartial) {
  // A short utterance ticks once (15th quiet block) and is discarded.
  TestPipeline<UpperCorrector> p(ScriptedTranscriber{"a b", "a c"}, {});
  push_all(p, kLoud, 1);
  push_all(p, kQuiet, 18);
  ASSERT_THAT(p.prev_words(), ElementsAre("a", "b"));
  EXPECT_THAT(push_all(p, kLoud, 16), ElementsAre(PipelineEvent(Partial{"a", "c"})));
}

TEST(PipelineTest, FailingCorrectorRepeatsTheFinal) {
  TestPipeline<FailingCorrector> p(ScriptedTranscriber{"", "hello"}, {});
  push_all(p, kLoud, 5);
  testing::internal::CaptureStderr();
  auto events = push_all(p, kQuiet, 18);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(events, ElementsAre(PipelineEvent(Final{"hello"}), PipelineEvent(Corrected{"hello"})));
  EXPECT_EQ(err, "[pipeline] düzeltme hatası: düzeltme isteği gönderilemedi: timed out\n");
}

TEST(PipelineTest, TranscriptionErrorOnTickLeavesTheSegmentOpen) {
  TestPipeline<UpperCorrector> p(ScriptedTranscriber{fail("whisper çözümü başarısız")}, {});
  push_all(p, kLoud, 15);
  auto result = p.push_block(kLoud);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "whisper çözümü başarısız");
  EXPECT_TRUE(p.segmenter().in_speech);
}

TEST(PipelineTest, TranscriptionErrorOnCloseKeepsPreviousWords) {
  TestPipeline<UpperCorrector> p(ScriptedTranscriber{"a b", fail("boom")}, {});
  push_all(p, kLoud, 16);
  push_all(p, kQuiet, 11);
  auto result = p.push_block(kQuiet);  // 12th quiet block closes with two words
  ASSERT_FALSE(result);
  EXPECT_FALSE(p.segmenter().in_speech);
  EXPECT_THAT(p.prev_words(), ElementsAre("a", "b"));
}

TEST(PipelineTest, Flush) {
  {
    TestPipeline<UpperCorrector> p(ScriptedTranscriber{"never"}, {});
    auto none = p.flush();
    ASSERT_TRUE(none);
    EXPECT_THAT(*none, IsEmpty());
  }
  {
    TestPipeline<UpperCorrector> p(ScriptedTranscriber{"short"}, {});
    push_all(p, kLoud, 4);
    auto none = p.flush();
    ASSERT_TRUE(none);
    EXPECT_THAT(*none, IsEmpty());
  }
  {
    TestPipeline<FailingCorrector> p(ScriptedTranscriber{"kept"}, {});
    push_all(p, kLoud, 5);
    testing::internal::CaptureStderr();
    auto events = p.flush();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[pipeline] düzeltme hatası (flush): "));
    ASSERT_TRUE(events);
    EXPECT_THAT(*events, ElementsAre(PipelineEvent(Final{"kept"}), PipelineEvent(Corrected{"kept"})));
  }
}

TEST(PipelineTest, IntoPartsReturnsTheOwnedParts) {
  TestPipeline<UpperCorrector> p(ScriptedTranscriber{"a"}, {});
  push_all(p, kLoud, 5);
  (void)p.flush();
  auto [transcriber, corrector] = std::move(p).into_parts();
  EXPECT_EQ(transcriber.calls.size(), 1u);
  EXPECT_THAT(corrector.seen, ElementsAre("a"));
}

}  // namespace
}  // namespace vellora::pipeline
