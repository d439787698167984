#include "core/segment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/agreement.h"

namespace vellora::segment {
namespace {

const std::vector<float> kLoud(1600, 0.1f);
const std::vector<float> kQuiet(1600, 0.0f);

std::vector<float> block_of(float value, std::size_t n = 1600) { return std::vector<float>(n, value); }

// Pushes a block and returns its single event, or none.
std::optional<SegmenterEvent> push(Segmenter& s, const std::vector<float>& block) {
  auto events = s.push_block(block);
  EXPECT_LE(events.size(), 1u);
  if (events.empty()) return std::nullopt;
  return events.front();
}

template <class E>
bool is(const std::optional<SegmenterEvent>& e) {
  return e && std::holds_alternative<E>(*e);
}

TEST(SegmenterTest, StandardValues) {
  Segmenter s;
  EXPECT_EQ(s.pre_roll_capacity(), 4800u);
  EXPECT_FLOAT_EQ(s.rms_threshold, 0.012f);
  EXPECT_EQ(s.many_words, 10u);
  EXPECT_FALSE(s.in_speech);
  EXPECT_TRUE(s.segment_samples.empty());
  EXPECT_TRUE(s.pre_roll.empty());
}

TEST(SegmenterTest, BlockAtThresholdIsQuiet) {
  const std::vector<float> at{0.012f};
  ASSERT_EQ(block_rms(at), 0.012f);
  Segmenter s;
  EXPECT_FALSE(push(s, at));
  EXPECT_FALSE(s.in_speech);
  const std::vector<float> above{0.0121f};
  EXPECT_TRUE(is<SpeechStart>(push(s, above)));
}

TEST(SegmenterTest, EmptyBlockIsQuietButCountsTime) {
  Segmenter s;
  EXPECT_EQ(block_rms({}), 0.0f);
  EXPECT_FALSE(push(s, {}));
  ASSERT_TRUE(is<SpeechStart>(push(s, kLoud)));
  push(s, {});
  EXPECT_FLOAT_EQ(s.silence_secs, 0.1f);
  EXPECT_FLOAT_EQ(s.since_tick_secs, 0.1f);
}

TEST(SegmenterTest, FirstLoudBlockOpensSegmentOfJustThatBlock) {
  Segmenter s;
  ASSERT_TRUE(is<SpeechStart>(push(s, kLoud)));
  EXPECT_EQ(s.segment_samples, kLoud);
  EXPECT_EQ(s.speech_samples, 1600u);
}

TEST(SegmenterTest, PreRollHoldsLast4800SamplesEndingWithTheLoudBlock) {
  Segmenter s;
  push(s, block_of(0.001f));
  push(s, block_of(0.002f));
  push(s, block_of(0.003f));
  ASSERT_TRUE(is<SpeechStart>(push(s, kLoud)));
  ASSERT_EQ(s.segment_samples.size(), 4800u);
  EXPECT_EQ(s.segment_samples[0], 0.002f);
  EXPECT_EQ(s.segment_samples[1600], 0.003f);
  EXPECT_EQ(std::vector<float>(s.segment_samples.begin() + 3200, s.segment_samples.end()), kLoud);
}

// Quiet blocks after the opening (and four more loud blocks, so that the
// segment is kept) until the close, for each word count.
TEST(SegmenterTest, CloseAfterSilenceDependsOnWordCount) {
  struct Case {
    std::size_t words;
    int quiet_blocks;
  };
  for (const Case& c : {Case{0, 18}, Case{1, 12}, Case{2, 12}, Case{3, 10}, Case{9, 10}, Case{10, 8}, Case{40, 8}}) {
    SCOPED_TRACE(c.words);
    Segmenter s;
    ASSERT_TRUE(is<SpeechStart>(push(s, kLoud)));
    for (int i = 0; i < 4; ++i) push(s, kLoud);
    s.word_count = c.words;
    int closed_at = 0;
    for (int i = 1; i <= 30 && closed_at == 0; ++i) {
      auto e = push(s, kQuiet);
      if (is<Segment>(e)) closed_at = i;
      ASSERT_FALSE(is<Discard>(e));
    }
    EXPECT_EQ(closed_at, c.quiet_blocks);
    EXPECT_FALSE(s.in_speech);
    EXPECT_EQ(s.word_count, 0u);
  }
}

TEST(SegmenterTest, ShortUtteranceTicksThenIsDiscarded) {
  Segmenter s;
  ASSERT_TRUE(is<SpeechStart>(push(s, kLoud)));
  std::vector<std::pair<int, char>> seen;
  for (int i = 1; i <= 18; ++i) {
    auto e = push(s, kQuiet);
    if (is<Tick>(e)) seen.push_back({i, 'T'});
    if (is<Discard>(e)) seen.push_back({i, 'D'});
    if (is<Segment>(e)) seen.push_back({i, 'S'});
  }
  EXPECT_EQ(seen, (std::vector<std::pair<int, char>>{{15, 'T'}, {18, 'D'}}));
  EXPECT_TRUE(s.segment_samples.empty());
}

TEST(SegmenterTest, HundredLoudBlocksTickSixTimesAndForceClose) {
  Segmenter s;
  std::vector<int> ticks;
  std::optional<Segment> segment;
  for (int block = 1; block <= 100; ++block) {
    auto e = push(s, kLoud);
    if (block == 1) {
      ASSERT_TRUE(is<SpeechStart>(e));
    }
    if (is<Tick>(e)) ticks.push_back(block);
    if (is<Segment>(e)) {
      ASSERT_EQ(block, 100);
      segment = std::get<Segment>(*e);
    }
  }
  EXPECT_EQ(ticks, (std::vector<int>{16, 31, 46, 61, 76, 91}));
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment->samples.size(), 100u * 1600u);
  EXPECT_FALSE(s.in_speech);
}

TEST(SegmenterTest, CloseWinsOverTick) {
  // With 10 words the 8th quiet block closes; arrange for it to be the 15th
  // block after the opening, where a tick would fall.
  Segmenter s;
  ASSERT_TRUE(is<SpeechStart>(push(s, kLoud)));
  for (int i = 0; i < 7; ++i) push(s, kLoud);
  s.word_count = 10;
  std::optional<SegmenterEvent> last;
  for (int i = 1; i <= 7; ++i) ASSERT_FALSE(push(s, kQuiet));
  last = push(s, kQuiet);
  EXPECT_TRUE(is<Segment>(last));
}

TEST(SegmenterTest, WordCountSetLateShortensTheRequiredSilence) {
  Segmenter s;
  ASSERT_TRUE(is<SpeechStart>(push(s, kLoud)));
  for (int i = 0; i < 4; ++i) push(s, kLoud);
  for (int i = 0; i < 7; ++i) ASSERT_FALSE(push(s, kQuiet));
  s.word_count = 10;
  EXPECT_TRUE(is<Segment>(push(s, kQuiet)));
}

TEST(SegmenterTest, PreRollSurvivesACloseAndIsTrimmed) {
  Segmenter s;
  push(s, block_of(0.001f));
  push(s, block_of(0.002f));
  ASSERT_TRUE(is<SpeechStart>(push(s, block_of(0.5f))));
  const std::vector<float> pre_roll_at_open = s.pre_roll;
  for (int i = 0; i < 18; ++i) push(s, kQuiet);
  ASSERT_FALSE(s.in_speech);
  EXPECT_EQ(s.pre_roll, pre_roll_at_open);
  // The first block after the close opens a segment that begins with 3200
  // samples from before the previous segment.
  ASSERT_TRUE(is<SpeechStart>(push(s, block_of(0.7f))));
  ASSERT_EQ(s.segment_samples.size(), 4800u);
  EXPECT_EQ(s.segment_samples[0], 0.002f);
  EXPECT_EQ(s.segment_samples[1600], 0.5f);
  EXPECT_EQ(s.segment_samples[3200], 0.7f);
}

TEST(SegmenterTest, Flush) {
  Segmenter idle;
  EXPECT_FALSE(idle.flush());

  for (int loud_blocks : {4, 5}) {
    SCOPED_TRACE(loud_blocks);
    Segmenter s;
    for (int i = 0; i < loud_blocks; ++i) push(s, kLoud);
    push(s, kQuiet);
    auto samples = s.flush();
    EXPECT_FALSE(s.in_speech);
    EXPECT_EQ(s.speech_samples, 0u);
    EXPECT_TRUE(s.segment_samples.empty());
    if (loud_blocks == 4) {
      EXPECT_FALSE(samples);
    } else {
      ASSERT_TRUE(samples);
      EXPECT_EQ(samples->size(), 6u * 1600u);
    }
  }
}

TEST(SegmenterTest, ClosedSegmentsSamplesAreMovedOutNotCopied) {
  Segmenter s;
  s.recycle(std::vector<float>(200000));  // room for the whole segment
  for (int i = 0; i < 5; ++i) push(s, kLoud);
  for (int i = 0; i < 17; ++i) push(s, kQuiet);
  const float* memory = s.segment_samples.data();
  auto events = s.push_block(kQuiet);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Segment>(events[0]));
  EXPECT_EQ(std::get<Segment>(events[0]).samples.data(), memory);
}

// A closed segment's memory, handed back, carries the next segment: no
// segment after the first grows a buffer of its own.
TEST(SegmenterTest, RecycledMemoryCarriesTheNextSegment) {
  Segmenter s;
  for (int i = 0; i < 60; ++i) push(s, kLoud);
  std::optional<SegmenterEvent> closed;
  while (!closed || !is<Segment>(closed)) closed = push(s, kQuiet);
  std::vector<float> samples = std::move(std::get<Segment>(*closed).samples);
  const float* memory = samples.data();
  const std::size_t capacity = samples.capacity();
  s.recycle(std::move(samples));

  // Discarded and flushed segments keep theirs without being handed back.
  ASSERT_TRUE(is<SpeechStart>(push(s, kLoud)));
  for (int i = 0; i < 18; ++i) push(s, kQuiet);
  ASSERT_FALSE(s.in_speech);
  ASSERT_TRUE(is<SpeechStart>(push(s, kLoud)));
  EXPECT_FALSE(s.flush());

  push(s, block_of(0.002f));
  ASSERT_TRUE(is<SpeechStart>(push(s, block_of(0.5f))));
  EXPECT_EQ(s.segment_samples.data(), memory);
  EXPECT_EQ(s.segment_samples.capacity(), capacity);
  // What it holds is the new segment only: the pre-roll and its opening block.
  ASSERT_EQ(s.segment_samples.size(), 4800u);
  EXPECT_EQ(s.segment_samples[3199], 0.002f);
  EXPECT_EQ(s.segment_samples[3200], 0.5f);

  // A smaller buffer handed back does not replace a larger one.
  s.recycle(std::vector<float>(10));
  EXPECT_EQ(s.segment_samples.data(), memory);
}

// The look-ahead closes where the segmenter will on the same blocks: with
// the word count it has now up to the next tick, and, should every later
// partial say nothing, with no words from there on.
TEST(LookAheadTest, TellsWhetherTheWaitingBlocksCloseTheSegmentWhateverComesBetween) {
  struct Case {
    const char* what;
    int loud_before;      // loud blocks that open the segment, then quiet ones up to a tick
    std::size_t words;    // the word count when the tick is decoded
    std::string waiting;  // L loud, Q quiet
    bool closes;
    std::size_t fed;
  };
  const std::string ten_loud(10, 'L');
  const Case cases[] = {
      {"the speaker stopped: 0 words need 18 quiet blocks", 5, 0, "QQQQQQQQQQ", true, 7},
      {"the speaker stopped: 2 words need 12", 5, 2, "QQQ", true, 1},
      {"too little silence waits yet", 5, 0, "QQQQQQ", false, 6},
      {"the speaker goes on", 5, 0, "LLLLL", false, 5},
      {"a short sound is discarded: a close too", 1, 0, "QQQQ", true, 3},
      {"ten seconds of speech", 91, 0, ten_loud, true, 9},
      {"nothing waits", 5, 0, "", false, 0},
      // Ten words would close after 8 quiet blocks, but a tick comes first.
      {"after a tick, no words: 8 quiet blocks are not enough", 5, 10, "LLLLLLLLLLLLLLQQQQQQQQQQ", false, 24},
      {"after a tick, no words: 18 quiet blocks are", 5, 10, "LLLLLLLLLLLLLLQQQQQQQQQQQQQQQQQQQQ", true, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Segmenter s;
    for (int i = 0; i < c.loud_before; ++i) push(s, kLoud);
    while (!is<Tick>(push(s, kQuiet))) ASSERT_TRUE(s.in_speech);
    s.word_count = c.words;

    LookAhead ahead(s);
    for (char b : c.waiting) ahead.feed(b == 'L' ? kLoud : kQuiet);
    EXPECT_EQ(ahead.closes(), c.closes);
    EXPECT_EQ(ahead.fed(), c.fed);
    if (!c.closes) continue;
    // The segmenter itself closes at that very block when the partials
    // after the next tick find no words.
    for (std::size_t i = 0; i < c.fed; ++i) {
      auto e = push(s, c.waiting[i] == 'L' ? kLoud : kQuiet);
      if (is<Tick>(e)) s.word_count = 0;
      EXPECT_EQ(is<Segment>(e) || is<Discard>(e), i + 1 == c.fed) << "block " << i + 1;
    }
  }
}

TEST(LookAheadTest, WithoutAnOpenSegmentNothingCloses) {
  Segmenter s;
  LookAhead ahead(s);
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(ahead.feed(i < 5 ? kLoud : kQuiet));
}

TEST(AgreementTest, SplitStable) {
  using Words = std::vector<std::string>;
  struct Case {
    Words previous, current, stable, unstable;
  };
  const Case cases[] = {
      {{}, {"a", "b"}, {}, {"a", "b"}},
      {{"a", "b"}, {"a", "b"}, {"a", "b"}, {}},
      {{"a", "b", "c"}, {"a", "b"}, {"a", "b"}, {}},
      {{"a", "b", "c"}, {"a", "b", "d", "e"}, {"a", "b"}, {"d", "e"}},
      {{"merhaba,", "dünya"}, {"merhaba", "dünya"}, {}, {"merhaba", "dünya"}},
      {{"Hello"}, {"hello"}, {}, {"hello"}},
      {{"a"}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto [stable, unstable] = agreement::split_stable(c.previous, c.current);
    EXPECT_EQ(Words(stable.begin(), stable.end()), c.stable);
    EXPECT_EQ(Words(unstable.begin(), unstable.end()), c.unstable);
  }
}

}  // namespace
}  // namespace vellora::segment
