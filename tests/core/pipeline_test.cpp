/*
 * Tests the pipeline that turns audio blocks into Partial, Final and Corrected events, using a
 * scripted transcriber and correctors that either uppercase or fail. Blocks go through push_block
 * one at a time. A tick transcribes the open segment and splits its words against the previous
 * partial's words into a stable part and an unstable part. A closed segment yields a Final
 * followed by a Corrected. The later tests feed blocks from a queue that shows the pipeline the
 * blocks still waiting, so a transcriber with transcribe_partial can give up a partial decode when
 * that audio would close the segment anyway.
 */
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

  // Records each call's sample count so tests can see how much audio a decode got; once the script
  // is used up it returns an empty text instead of failing.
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
  // Records each input, then uppercases byte by byte, casting to unsigned char so that UTF-8 bytes
  // above 127 reach toupper as valid values and pass through unchanged, which is why the expected
  // Corrected text keeps its lowercase ü.
  Result<std::string> correct(std::string_view text) {
    seen.emplace_back(text);
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
};

struct FailingCorrector {
  Result<std::string> correct(std::string_view) {
    // The pipeline logs this error together with its cause, joined by ": ", and then repeats the
    // Final text as the Corrected event.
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
  // The word count is the latest partial's word count, which the segmenter uses to shorten the
  // silence a close needs.
  EXPECT_EQ(p.segmenter().word_count, 3u);
  // Only "a b" is shared by "a b c" and "a b d e", so those two words are stable and "d e" is new.
  EXPECT_THAT(push_all(p, kLoud, 15), ElementsAre(PipelineEvent(Partial{"a b", "d e"})));
  EXPECT_EQ(p.segmenter().word_count, 4u);
  EXPECT_THAT(p.prev_words(), ElementsAre("a", "b", "d", "e"));
}

TEST(PipelineTest, TickTranscribesACopyOfTheWholeOpenSegment) {
  TestPipeline<UpperCorrector> p(ScriptedTranscriber{"x", "x y"}, {});
  push_all(p, kLoud, 31);
  auto [t, c] = std::move(p).into_parts();
  // A tick decodes the whole segment so far, not just the audio since the last tick: 16 × 1600 =
  // 25600 samples at block 16, and 31 × 1600 = 49600 at block 31.
  EXPECT_THAT(t.calls, ElementsAre(16u * 1600u, 31u * 1600u));
}

TEST(PipelineTest, BlankPartialResetsWordsAndEmitsNothing) {
  TestPipeline<UpperCorrector> p(ScriptedTranscriber{"a b", "   ", "a b"}, {});
  push_all(p, kLoud, 16);
  // The second tick's result has no words, so no Partial is emitted, and the word count and
  // previous words are reset; the next partial then has nothing stable.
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
  // A close clears the previous words, so the next utterance starts with nothing stable.
  EXPECT_THAT(p.prev_words(), IsEmpty());
}

TEST(PipelineTest, FinalKeepsTheTranscriberTextUntrimmed) {
  // The first tick returns no words, so the word count stays at 0 and the segment needs 18 quiet
  // blocks to close; the events are the Final followed by the Corrected.
  TestPipeline<UpperCorrector> p(ScriptedTranscriber{"", " hi there "}, {});
  push_all(p, kLoud, 5);
  auto events = push_all(p, kQuiet, 18);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<Final>(events[0]).text, " hi there ");
}

TEST(PipelineTest, WhitespaceOnlySegmentEmitsNothingAndClearsWords) {
  // The ideographic space, the space and the tab all count as whitespace, so the close emits
  // neither a Final nor a Corrected.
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
  // The previous words still hold the discarded segment's "a b", so "a" is stable and "c" is new.
  EXPECT_THAT(push_all(p, kLoud, 16), ElementsAre(PipelineEvent(Partial{"a", "c"})));
}

TEST(PipelineTest, FailingCorrectorRepeatsTheFinal) {
  // The first result goes to the tick at the 16th block and yields no Partial; the close decodes
  // "hello".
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
  // The error comes back from push_block and the segment stays open, so later blocks keep adding
  // to it.
  EXPECT_TRUE(p.segmenter().in_speech);
}

TEST(PipelineTest, TranscriptionErrorOnCloseKeepsPreviousWords) {
  TestPipeline<UpperCorrector> p(ScriptedTranscriber{"a b", fail("boom")}, {});
  push_all(p, kLoud, 16);
  push_all(p, kQuiet, 11);
  auto result = p.push_block(kQuiet);  // 12th quiet block closes with two words
  ASSERT_FALSE(result);
  // The segment closes even though its decode failed, and the previous words are not replaced.
  EXPECT_FALSE(p.segmenter().in_speech);
  EXPECT_THAT(p.prev_words(), ElementsAre("a", "b"));
}

TEST(PipelineTest, Flush) {
  {
    TestPipeline<UpperCorrector> p(ScriptedTranscriber{"never"}, {});
    // Idle: nothing is open, so flush emits nothing and no transcription runs.
    auto none = p.flush();
    ASSERT_TRUE(none);
    EXPECT_THAT(*none, IsEmpty());
  }
  {
    TestPipeline<UpperCorrector> p(ScriptedTranscriber{"short"}, {});
    // Four loud blocks are too short to keep, so flushing drops the segment without emitting
    // anything.
    push_all(p, kLoud, 4);
    auto none = p.flush();
    ASSERT_TRUE(none);
    EXPECT_THAT(*none, IsEmpty());
  }
  {
    TestPipeline<FailingCorrector> p(ScriptedTranscriber{"kept"}, {});
    // Five loud blocks are kept: flush decodes "kept", logs the corrector's error under its own
    // "(flush)" tag, and repeats the text as the Corrected event.
    push_all(p, kLoud, 5);
    testing::internal::CaptureStderr();
    auto events = p.flush();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[pipeline] düzeltme hatası (flush): "));
    ASSERT_TRUE(events);
    EXPECT_THAT(*events, ElementsAre(PipelineEvent(Final{"kept"}), PipelineEvent(Corrected{"kept"})));
  }
}

// --- partial decodes that newer audio made pointless ---------------------------

// Blocks waiting behind the one in hand, as the session's channel holds them.
using Queue = std::deque<std::vector<float>>;

WaitingBlocks waiting_in(const Queue& queue) {
  // The queue is captured by reference, so blocks added to it after this call are still visited;
  // the queue must outlive the returned callback. A visit returning false stops the walk.
  return [&queue](std::size_t first, const std::function<bool(std::span<const float>)>& visit) {
    for (std::size_t i = first; i < queue.size(); ++i) {
      if (!visit(queue[i])) return;
    }
  };
}

// A transcriber whose partial decodes can be abandoned. While a decode runs,
// the blocks of `arriving` join the queue (audio that comes meanwhile); a
// partial decode then asks whether to go on, as the engine does.
struct AbandonableScripted : ScriptedTranscriber {
  using ScriptedTranscriber::ScriptedTranscriber;

  // Set by drive before the first push; each decode dereferences it whenever a group of blocks is
  // still due to arrive.
  Queue* queue = nullptr;
  // Each decode, full or partial, moves the front group into the queue.
  std::deque<std::vector<std::vector<float>>> arriving;  // during each decode in turn
  std::vector<std::string> log;                          // each partial decode: "partial" or "abandoned"

  Result<std::string> transcribe(std::span<const float> samples) {
    if (!arriving.empty()) {
      for (auto& block : arriving.front()) queue->push_back(std::move(block));
      arriving.pop_front();
    }
    return ScriptedTranscriber::transcribe(samples);
  }

  Result<std::optional<std::string>> transcribe_partial(std::span<const float> samples,
                                                        const AbandonCheck& abandon) {
    if (!arriving.empty()) {
      for (auto& block : arriving.front()) queue->push_back(std::move(block));
      arriving.pop_front();
    }
    // The check runs after the new blocks have joined the queue, so it can see them. An abandoned
    // decode does not use up a scripted result, which is why the close then receives "ara".
    if (abandon()) {
      log.push_back("abandoned");
      return std::optional<std::string>();
    }
    log.push_back("partial");
    auto text = ScriptedTranscriber::transcribe(samples);
    if (!text) return fail(text.error());
    return std::optional<std::string>(*text);
  }
};

// For example, blocks_of(5, 11) gives 16 blocks: the opening block plus 15 more, so its last block
// is the first tick.
std::vector<std::vector<float>> blocks_of(int loud, int quiet) {
  std::vector<std::vector<float>> out(static_cast<std::size_t>(loud), kLoud);
  out.insert(out.end(), static_cast<std::size_t>(quiet), kQuiet);
  return out;
}

// Feeds the queue's blocks in turn, each with the rest waiting behind it
// (unless `show_waiting` is off), until none is left.
struct Drive {
  std::vector<PipelineEvent> events;
  int final_at = 0;  // the block that brought the Final; 0: none
  std::vector<std::string> log;
};
// The waiting view is built once and reused because it reads the live queue. Each block is removed
// from the queue before it is pushed, so the waiting view holds only the blocks behind it.
Drive drive(AbandonableScripted transcriber, Queue queue, bool show_waiting = true) {
  transcriber.queue = &queue;
  Pipeline<AbandonableScripted, UpperCorrector> p(std::move(transcriber), {});
  Drive out;
  const WaitingBlocks waiting = waiting_in(queue);
  for (int n = 1; !queue.empty(); ++n) {
    const std::vector<float> block = std::move(queue.front());
    queue.pop_front();
    auto events = show_waiting ? p.push_block(block, waiting) : p.push_block(block);
    EXPECT_TRUE(events.has_value());
    if (!events) break;
    for (auto& e : *events) {
      if (std::holds_alternative<Final>(e)) out.final_at = n;
      out.events.push_back(std::move(e));
    }
  }
  // into_parts consumes the pipeline and returns the transcriber and corrector as a pair, from
  // which the transcriber's log is taken.
  out.log = std::move(std::move(p).into_parts().first.log);
  return out;
}

Queue queue_of(std::vector<std::vector<float>> blocks) { return Queue(blocks.begin(), blocks.end()); }

TEST(PipelineTest, PartialDecodeIsAbandonedOnlyWhenTheWaitingAudioClosesTheSegment) {
  struct Case {
    const char* what;
    std::vector<std::vector<float>> queued;    // the 16th block ticks
    std::vector<std::vector<float>> arriving;  // while the partial decodes
    bool show_waiting;
    std::vector<std::string> log;
    std::vector<PipelineEvent> events;
    int final_at;
  };
  // In the first case, 11 quiet blocks plus 9 that arrive give 20, and with no words 18 quiet
  // blocks close the segment, so the Final comes at block 16 + 7. In the sixth case, 14 quiet
  // blocks are not enough, so the partial "ara" gives one word, which needs only 12 quiet blocks,
  // and block 17 closes the segment with "son".
  const Case cases[] = {
      {"the speaker stopped during the decode: it is given up for the final",
       blocks_of(5, 11), blocks_of(0, 9), true, {"abandoned"}, {Final{"ara"}, Corrected{"ARA"}}, 16 + 7},
      {"the closing silence waits already: the decode does not even start",
       blocks_of(5, 20), {}, true, {}, {Final{"ara"}, Corrected{"ARA"}}, 16 + 7},
      {"a slow decode: the silence closes even past the next tick",
       blocks_of(16, 0), blocks_of(3, 20), true, {"abandoned"}, {Final{"ara"}, Corrected{"ARA"}}, 16 + 21},
      {"the speaker talks on: the partial comes", blocks_of(5, 11), blocks_of(5, 0), true, {"partial"},
       {Partial{"", "ara"}}, 0},
      {"a short pause: the partial comes", blocks_of(10, 6), blocks_of(0, 3), true, {"partial"},
       {Partial{"", "ara"}}, 0},
      {"a pause that closes only with the partial's word: the partial comes first", blocks_of(5, 11),
       blocks_of(0, 3), true, {"partial"}, {Partial{"", "ara"}, Final{"son"}, Corrected{"SON"}}, 16 + 1},
      {"nothing shown waiting: the partial comes, then the close for its one word", blocks_of(5, 11),
       blocks_of(0, 9), false, {}, {Partial{"", "ara"}, Final{"son"}, Corrected{"SON"}}, 16 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Results are handed out in order: the tick gets "ara" unless its decode is abandoned, and the
    // close gets the next result.
    AbandonableScripted transcriber{"ara", "son"};
    transcriber.arriving.push_back(c.arriving);
    const Drive d = drive(std::move(transcriber), queue_of(c.queued), c.show_waiting);
    EXPECT_EQ(d.log, c.log);
    EXPECT_EQ(d.events, c.events);
    EXPECT_EQ(d.final_at, c.final_at);
  }
}

TEST(PipelineTest, AbandonedTickKeepsTheWordCountAndThePreviousWords) {
  // The first tick's partial has two words; the second tick is given up when
  // twelve quiet blocks arrive, which close the segment only with those two
  // words (with none, it would take eighteen).
  AbandonableScripted transcriber{"a b", "a b c"};
  transcriber.arriving = {blocks_of(15, 0), blocks_of(0, 12)};
  const Drive d = drive(std::move(transcriber), queue_of(blocks_of(5, 11)));
  // The first tick, at block 16, lets 15 loud blocks arrive; the second tick, at block 31, lets 12
  // quiet blocks arrive and is abandoned, and the close at block 43 decodes "a b c".
  EXPECT_EQ(d.log, (std::vector<std::string>{"partial", "abandoned"}));
  EXPECT_EQ(d.events, (std::vector<PipelineEvent>{Partial{"", "a b"}, Final{"a b c"}, Corrected{"A B C"}}));
  EXPECT_EQ(d.final_at, 16 + 15 + 12);
}

TEST(PipelineTest, TranscriberWithoutAbandoningDecodesEveryTick) {
  // ScriptedTranscriber has no transcribe_partial, so the waiting blocks change nothing: the tick
  // at block 16 gives "ara", and its one word lets the 12th quiet block close the segment with
  // "son".
  TestPipeline<UpperCorrector> p(ScriptedTranscriber{"ara", "son"}, {});
  Queue queue = queue_of(blocks_of(5, 20));
  const WaitingBlocks waiting = waiting_in(queue);
  std::vector<PipelineEvent> events;
  while (!queue.empty()) {
    const std::vector<float> block = std::move(queue.front());
    queue.pop_front();
    auto out = p.push_block(block, waiting);
    ASSERT_TRUE(out);
    events.insert(events.end(), out->begin(), out->end());
  }
  EXPECT_EQ(events, (std::vector<PipelineEvent>{Partial{"", "ara"}, Final{"son"}, Corrected{"SON"}}));
}

TEST(PipelineTest, IntoPartsReturnsTheOwnedParts) {
  TestPipeline<UpperCorrector> p(ScriptedTranscriber{"a"}, {});
  push_all(p, kLoud, 5);
  (void)p.flush();
  auto [transcriber, corrector] = std::move(p).into_parts();
  // Five loud blocks never reach a tick, so the only decode is the one made by flush.
  EXPECT_EQ(transcriber.calls.size(), 1u);
  EXPECT_THAT(corrector.seen, ElementsAre("a"));
}

}  // namespace
}  // namespace vellora::pipeline
