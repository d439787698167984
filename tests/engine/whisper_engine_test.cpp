// The whisper engine against a scripted whisper.cpp: parameters, language
// choice, detection and locking, failures, freeing.
#include "engine/whisper_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <type_traits>

namespace vellora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Handles the fake gives out; only their addresses matter.
whisper_context* const kCtx = reinterpret_cast<whisper_context*>(0x1000);
// Kept apart from kCtx so that the fake's address checks notice a state passed where the context
// belongs, or the reverse.
whisper_state* const kState = reinterpret_cast<whisper_state*>(0x2000);

// One scripted decode: whisper_full_with_state's return code, the segment
// texts (nullptr: a missing text) and the detected language id.
struct Decode {
  // 0 is success; the failure test shows how other codes become causes: -1 is the spectrogram, 7
  // the encoder, 8 the decoder, and anything else gets the generic message with its number.
  int code = 0;
  // Read back in order through full_get_segment_text_from_state; at() throws if the engine asks
  // for an index past the end.
  std::vector<const char*> segments;
  // Defaults to kNoLanguage, so a Decode{} detects nothing. full_with_state overwrites it whenever
  // the engine passed a language.
  int lang_id = -1;
  // Times the decode asks its abort callback while it computes; told to
  // stop, it answers whisper.cpp's failed-encoder code instead of `code`,
  // unless `finishes_anyway` (it was told so only as it ended).
  int asks = 0;
  bool finishes_anyway = false;
};

// Language ids of the fake (whisper.cpp's own ids for these).
constexpr int kEn = 0;
constexpr int kTr = 16;
// Also what lang_str answers with nullptr for, so the engine sees "no language" from both the id
// and its name.
constexpr int kNoLanguage = -1;

// Decodes whose text is `text` and whose detected language is `lang`.
Decode said(const char* text, int lang = kNoLanguage) { return Decode{0, {text}, lang}; }

// Stands in for whisper_api::Api. Calls that change state append their name to `calls`, so tests
// can check the exact order of init, state, decode and frees. full_with_state takes the front of
// `decodes` into current_, and the segment and language readers then serve current_ until the next
// decode. Once the script runs out, a decode succeeds with no segments and no language.
class FakeWhisper : public whisper_api::Api {
 public:
  // Script.
  bool init_fails = false;
  bool state_fails = false;
  // Consumed front first, one entry per full_with_state call. A test must script a decode for
  // every decode the engine runs, or the later ones get the empty default.
  std::deque<Decode> decodes;

  // Record.
  std::vector<std::string> calls;
  // Set only by init. It stays empty when the engine rejects a path before reaching whisper.cpp.
  std::optional<std::string> loaded_path;
  whisper_context_params context_params{};
  // One copy per decode, so a test can inspect the exact fields each decode was given.
  std::vector<whisper_full_params> params;
  // Built from p.language at the time of the call. A null pointer, meaning detect, becomes
  // nullopt.
  std::vector<std::optional<std::string>> languages;  // language of each decode (none: detect)
  std::vector<int> sample_counts;
  // Summed over every decode of this fake and never reset, so a test can check that a plain
  // transcribe asked nothing.
  int abort_asks = 0;

  // The defaults whisper.cpp would give, with marks in the fields the engine
  // must leave alone.
  static whisper_full_params defaults(whisper_sampling_strategy strategy) {
    // The marks below only have to match what full_default_params hands out. A field that still
    // equals them after the engine's changes shows the engine passed it through. "xx" for the
    // language has to be replaced, because the engine only ever sends a real code or null.
    whisper_full_params p = whisper_full_default_params(strategy);
    p.max_len = 77;
    p.temperature = 0.125f;
    p.logprob_thold = -0.75f;
    // The engine must raise best_of to 5, so this 1 shows that it really overwrites the field.
    p.greedy.best_of = 1;
    p.language = "xx";
    return p;
  }

  // Returning nullptr here must make the engine fail with "Failed to create a new whisper
  // context." and free nothing, as the "model does not load" case checks.
  whisper_context* init_from_file_with_params_no_state(const char* path, whisper_context_params p) override {
    calls.push_back("init");
    loaded_path = path;
    context_params = p;
    return init_fails ? nullptr : kCtx;
  }
  // When this fails, the load failure case expects "free" right after, so the engine must release
  // the context it already holds.
  whisper_state* init_state(whisper_context* ctx) override {
    calls.push_back("init_state");
    EXPECT_EQ(ctx, kCtx);
    return state_fails ? nullptr : kState;
  }
  whisper_full_params full_default_params(whisper_sampling_strategy strategy) override { return defaults(strategy); }
  // Runs one scripted decode and records its parameters, language and sample count before
  // answering.
  int full_with_state(whisper_context* ctx, whisper_state* state, whisper_full_params p, const float*,
                      int n_samples) override {
    calls.push_back("full");
    EXPECT_EQ(ctx, kCtx);
    EXPECT_EQ(state, kState);
    params.push_back(p);
    languages.push_back(p.language ? std::optional<std::string>(p.language) : std::nullopt);
    sample_counts.push_back(n_samples);
    // Copies the next scripted decode into current_, or an empty Decode if the script has run out.
    current_ = decodes.empty() ? Decode{} : decodes.front();
    if (!decodes.empty()) decodes.pop_front();
    // whisper.cpp reports the language it was given back as the detected one.
    if (p.language) current_.lang_id = std::string(p.language) == "tr" ? kTr : kEn;
    // Asks only while an abort callback is set. With asks = 5 and a callback that says yes on its
    // third question, the loop stops at that question and returns -6, or `code` if
    // finishes_anyway.
    for (int i = 0; i < current_.asks && p.abort_callback; ++i) {
      ++abort_asks;
      if (p.abort_callback(p.abort_callback_user_data)) return current_.finishes_anyway ? current_.code : -6;
    }
    return current_.code;
  }
  // Both segment readers serve the most recent decode. A failed decode still leaves its segments
  // here, and the engine must ignore them.
  int full_n_segments_from_state(whisper_state*) override { return static_cast<int>(current_.segments.size()); }
  const char* full_get_segment_text_from_state(whisper_state*, int i) override { return current_.segments.at(i); }
  // Recorded so FixedLanguageNeverDetects can check that a fixed language never asks for the
  // detected language.
  int full_lang_id_from_state(whisper_state*) override {
    calls.push_back("lang_id");
    return current_.lang_id;
  }
  // Only en and tr have names. Any other id, kNoLanguage included, yields nullptr.
  const char* lang_str(int id) override {
    switch (id) {
      case kEn:
        return "en";
      case kTr:
        return "tr";
      default:
        return nullptr;
    }
  }
  // The engine must free the state before the context; the load and move tests assert this order.
  void free_state(whisper_state* state) override {
    calls.push_back("free_state");
    EXPECT_EQ(state, kState);
  }
  void free(whisper_context* ctx) override {
    calls.push_back("free");
    EXPECT_EQ(ctx, kCtx);
  }

 private:
  // The last decode as the engine will read it, with lang_id already replaced when a language was
  // forced.
  Decode current_;
};

// 16000 samples, one second at the 16 kHz used elsewhere. DecodesWithTheFixedParameters expects
// exactly 16000 to reach whisper.cpp.
const std::vector<float> kAudio(16000, 0.01f);

// Loads a fixed model path through the fake and reports any failure with its long form.
WhisperEngine load(FakeWhisper& fake, std::string_view language) {
  auto engine = WhisperEngine::load("/models/ggml-small.bin", language, fake);
  EXPECT_TRUE(engine.has_value()) << engine.error().long_form();
  return std::move(*engine);
}

// The inner scope ends the engine's life, so the last check sees the teardown calls after the two
// load calls.
TEST(WhisperEngineLoadTest, LoadsWithTheContextParametersAndOneState) {
  FakeWhisper fake;
  {
    WhisperEngine engine = load(fake, "auto");
    EXPECT_EQ(fake.loaded_path, "/models/ggml-small.bin");
    EXPECT_TRUE(fake.context_params.use_gpu);
    EXPECT_FALSE(fake.context_params.flash_attn);
    EXPECT_EQ(fake.context_params.gpu_device, 0);
    EXPECT_FALSE(fake.context_params.dtw_token_timestamps);
    EXPECT_FALSE(engine.detected_language());
  }
  EXPECT_THAT(fake.calls, ElementsAre("init", "init_state", "free_state", "free"));
}

// The first two paths fail before init (no calls). In "/models/a\0b.bin" the string's explicit
// length of 15 keeps the NUL, which sits at index 9. A failed state must still free the context.
TEST(WhisperEngineLoadTest, FailuresSayWhatFailedAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string path;
    bool init_fails;
    bool state_fails;
    const char* long_form;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"path not UTF-8", "/models/ggml-\xff.bin", false, false, "model yolu UTF-8 olmalı", {}},
      {"NUL in path",
       std::string("/models/a\0b.bin", 15),
       false,
       false,
       "whisper modeli yüklenemedi: A null byte was detected in a user-provided string. Index: 9",
       {}},
      {"model does not load",
       "/models/missing.bin",
       true,
       false,
       "whisper modeli yüklenemedi: Failed to create a new whisper context.",
       {"init"}},
      {"state cannot be made",
       "/models/ggml-small.bin",
       false,
       true,
       "whisper state kurulamadı: Failed to create a new whisper context.",
       {"init", "init_state", "free"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWhisper fake;
    fake.init_fails = c.init_fails;
    fake.state_fails = c.state_fails;
    auto engine = WhisperEngine::load(std::filesystem::path(c.path), "auto", fake);
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error().long_form(), c.long_form);
    EXPECT_EQ(fake.calls, c.calls);
  }
}

// Half the parallelism rounded down, with a floor of 2: 7 gives 3, 5 gives 2, 1 gives 2. An
// unknown parallelism (nullopt) gives 4.
TEST(WhisperEngineLoadTest, ThreadsAreHalfTheParallelismAndAtLeastTwo) {
  const std::vector<std::pair<std::optional<unsigned>, int>> cases = {
      {10u, 5}, {8u, 4}, {7u, 3}, {6u, 3}, {5u, 2}, {4u, 2}, {2u, 2}, {1u, 2}, {std::nullopt, 4}};
  for (const auto& [parallelism, threads] : cases) {
    EXPECT_EQ(WhisperEngine::thread_count(parallelism), threads) << parallelism.value_or(0);
  }
  FakeWhisper fake;
  EXPECT_EQ(load(fake, "en").n_threads(), WhisperEngine::thread_count(WhisperEngine::available_parallelism()));
}

// The dictation service keeps engines in optional slots and moves them into
// a session's pipeline: moving must be cheap and safe, copying impossible.
static_assert(std::is_nothrow_move_constructible_v<WhisperEngine>);
static_assert(std::is_nothrow_move_assignable_v<WhisperEngine>);
static_assert(!std::is_copy_constructible_v<WhisperEngine>);

// After slot.reset only the load calls are recorded, so the moved-from engine frees nothing; the
// one free_state and free come when `taken` leaves scope.
TEST(WhisperEngineLoadTest, MovedEngineFreesOnce) {
  FakeWhisper fake;
  {
    std::optional<WhisperEngine> slot = load(fake, "tr");
    WhisperEngine taken = std::move(*slot);
    slot.reset();
    EXPECT_THAT(fake.calls, ElementsAre("init", "init_state"));
    fake.decodes = {said(" merhaba ")};
    EXPECT_EQ(taken.transcribe(kAudio), "merhaba");
  }
  EXPECT_THAT(fake.calls, ElementsAre("init", "init_state", "full", "free_state", "free"));
}

// Assigning over a loaded engine must free the old model's state and context at once. The new
// engine keeps its own fake and its "en" language.
TEST(WhisperEngineLoadTest, EngineMovedOverAnotherFreesTheOtherFirst) {
  FakeWhisper old_model, new_model;
  WhisperEngine slot = load(old_model, "auto");
  slot = load(new_model, "en");
  EXPECT_THAT(old_model.calls, ElementsAre("init", "init_state", "free_state", "free"));
  EXPECT_THAT(new_model.calls, ElementsAre("init", "init_state"));
  new_model.decodes = {said("hello")};
  EXPECT_EQ(slot.transcribe(kAudio), "hello");
  EXPECT_EQ(new_model.languages, std::vector<std::optional<std::string>>{"en"});
}

TEST(WhisperEngineRunTest, DecodesWithTheFixedParameters) {
  FakeWhisper fake;
  WhisperEngine engine = load(fake, "tr");
  ASSERT_TRUE(engine.run(kAudio, std::nullopt).has_value());
  ASSERT_EQ(fake.params.size(), 1u);
  const whisper_full_params& p = fake.params[0];
  const whisper_full_params defaults = FakeWhisper::defaults(WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
  // Default was marked 1, so 5 proves the engine sets it.
  EXPECT_EQ(p.greedy.best_of, 5);
  EXPECT_EQ(p.n_threads, engine.n_threads());
  EXPECT_TRUE(p.no_context);
  EXPECT_FALSE(p.print_special);
  EXPECT_FALSE(p.print_progress);
  EXPECT_FALSE(p.print_realtime);
  EXPECT_FALSE(p.print_timestamps);
  EXPECT_TRUE(p.suppress_blank);
  // No temperature increase, so whisper.cpp does not retry at higher temperatures.
  EXPECT_EQ(p.temperature_inc, 0.0f);
  EXPECT_FLOAT_EQ(p.no_speech_thold, 0.45f);
  // Everything else is whisper.cpp's default.
  EXPECT_EQ(p.max_len, defaults.max_len);
  EXPECT_EQ(p.temperature, defaults.temperature);
  EXPECT_EQ(p.logprob_thold, defaults.logprob_thold);
  EXPECT_EQ(p.translate, defaults.translate);
  EXPECT_EQ(p.single_segment, defaults.single_segment);
  EXPECT_EQ(p.token_timestamps, defaults.token_timestamps);
  EXPECT_EQ(p.detect_language, defaults.detect_language);
  // The whole buffer reaches whisper.cpp as one call with its full length.
  EXPECT_EQ(fake.sample_counts, std::vector<int>{16000});
}

// Order of precedence: an override, then a fixed engine language, then a lock from two equal
// detections in a row. "auto" alone means detect.
TEST(WhisperEngineRunTest, LanguageComesFromOverrideThenFixedThenLock) {
  // (engine language, decodes before, override) -> language of the last decode
  struct Case {
    const char* name;
    const char* language;
    std::vector<Decode> before;
    std::optional<std::string_view> override_language;
    std::optional<std::string> expected;
  };
  // "Auto" is compared exactly, so any other spelling is passed to whisper.cpp as a language code.
  const std::vector<Case> cases = {
      {"auto detects", "auto", {}, std::nullopt, std::nullopt},
      {"auto, one detection is no lock", "auto", {said("a", kTr)}, std::nullopt, std::nullopt},
      {"auto, locked", "auto", {said("a", kTr), said("b", kTr)}, std::nullopt, "tr"},
      {"override beats lock", "auto", {said("a", kTr), said("b", kTr)}, "en", "en"},
      {"fixed language", "tr", {}, std::nullopt, "tr"},
      {"override beats fixed", "tr", {}, "en", "en"},
      {"\"Auto\" is a code, not auto", "Auto", {}, std::nullopt, "Auto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWhisper fake;
    WhisperEngine engine = load(fake, c.language);
    fake.decodes.assign(c.before.begin(), c.before.end());
    // Runs the scripted earlier decodes without an override; only the final run's language is
    // checked.
    for (std::size_t i = 0; i < c.before.size(); ++i) ASSERT_TRUE(engine.run(kAudio, std::nullopt).has_value());
    ASSERT_TRUE(engine.run(kAudio, c.override_language).has_value());
    EXPECT_EQ(fake.languages.back(), c.expected);
  }
}

TEST(WhisperEngineRunTest, JoinsSegmentsSkipsMissingAndBrokenOnesAndTrims) {
  FakeWhisper fake;
  WhisperEngine engine = load(fake, "en");
  fake.decodes = {Decode{0, {"  Merhaba", nullptr, " dünya\xc3", ",", " nasılsın?\u3000\n"}, kEn}};
  EXPECT_EQ(engine.run(kAudio, std::nullopt), "Merhaba, nasılsın?");
  fake.decodes = {Decode{0, {}, kEn}};
  EXPECT_EQ(engine.run(kAudio, std::nullopt), "");
}

// The script says kTr, yet detected_language stays empty: a failed decode records no detection.
TEST(WhisperEngineRunTest, FailuresCarryWhisperCppsReason) {
  const std::vector<std::pair<int, std::string>> cases = {
      {-1, "Failed to calculate the spectrogram for some reason."},
      {7, "Failed to run the encoder."},
      {8, "Failed to run the decoder."},
      {-3, "Generic whisper error. Varies depending on the function. Error code: -3"},
      {6, "Generic whisper error. Varies depending on the function. Error code: 6"},
  };
  for (const auto& [code, cause] : cases) {
    SCOPED_TRACE(code);
    FakeWhisper fake;
    WhisperEngine engine = load(fake, "auto");
    fake.decodes = {Decode{code, {"ignored"}, kTr}};
    auto text = engine.transcribe(kAudio);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message(), "whisper çözümü başarısız");
    EXPECT_THAT(text.error().causes(), ElementsAre(cause));
    EXPECT_FALSE(engine.detected_language());
  }
}

// An empty buffer is rejected before whisper.cpp, so no parameters are recorded.
TEST(WhisperEngineRunTest, EmptyBufferFailsWithoutCallingWhisper) {
  FakeWhisper fake;
  WhisperEngine engine = load(fake, "auto");
  auto text = engine.transcribe({});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().long_form(), "whisper çözümü başarısız: Input sample buffer was empty.");
  EXPECT_THAT(fake.params, IsEmpty());
}

// Detection runs through transcribe(); each row is the language ids the
// decodes detect, then what the engine reports after each.
TEST(WhisperEngineDetectionTest, LocksAfterTwoEqualDetectionsInARow) {
  // Third row traced: tr; then no language, which clears the report and the streak; tr, tr locks;
  // the fifth decode runs in tr and reports tr although the script said en.
  struct Case {
    const char* name;
    std::vector<int> detections;
    std::vector<std::optional<std::string>> reported;
    std::vector<std::optional<std::string>> languages_used;  // language of each decode
  };
  const auto none = std::optional<std::string>();
  const std::vector<Case> cases = {
      {"tr twice locks tr",
       {kTr, kTr, kEn},
       {"tr", "tr", "tr"},
       // The third decode runs in tr, and whisper.cpp reports tr back.
       {none, none, "tr"}},
      {"en tr en locks nothing", {kEn, kTr, kEn, kTr}, {"en", "tr", "en", "tr"}, {none, none, none, none}},
      {"no language breaks the streak",
       {kTr, kNoLanguage, kTr, kTr, kEn},
       {"tr", none, "tr", "tr", "tr"},
       {none, none, none, none, "tr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWhisper fake;
    WhisperEngine engine = load(fake, "auto");
    for (std::size_t i = 0; i < c.detections.size(); ++i) {
      fake.decodes = {said("metin", c.detections[i])};
      ASSERT_EQ(engine.transcribe(kAudio), "metin");
      EXPECT_EQ(engine.detected_language(), c.reported[i]) << "decode " << i;
    }
    EXPECT_EQ(fake.languages, c.languages_used);
  }
}

// Two kEn decodes lock en, and the following 298 keep sending it.
TEST(WhisperEngineDetectionTest, LockHoldsOverManyDecodes) {
  FakeWhisper fake;
  WhisperEngine engine = load(fake, "auto");
  for (int i = 0; i < 300; ++i) {
    fake.decodes = {said("x", kEn)};
    ASSERT_TRUE(engine.transcribe(kAudio).has_value());
  }
  EXPECT_EQ(fake.languages.back(), "en");
  EXPECT_EQ(engine.detected_language(), "en");
}

// The failing code-8 decode between the two tr's neither counts nor breaks the streak. The third
// decode locks tr, so the fourth is sent in tr even though its script says en.
TEST(WhisperEngineDetectionTest, FailedDecodeLeavesDetectionAlone) {
  FakeWhisper fake;
  WhisperEngine engine = load(fake, "auto");
  fake.decodes = {said("a", kTr), Decode{8, {}, kEn}, said("b", kTr), said("c", kEn)};
  ASSERT_TRUE(engine.transcribe(kAudio).has_value());
  ASSERT_FALSE(engine.transcribe(kAudio).has_value());
  EXPECT_EQ(engine.detected_language(), "tr");
  ASSERT_TRUE(engine.transcribe(kAudio).has_value());  // second tr in a row: locks
  ASSERT_TRUE(engine.transcribe(kAudio).has_value());
  EXPECT_EQ(fake.languages.back(), "tr");
}

// " " trims to empty, so the first row decodes again in tr. A row with no detected language, or
// with text, runs once.
TEST(WhisperEngineDetectionTest, EmptyTextIsDecodedAgainInTheDetectedLanguage) {
  struct Case {
    const char* name;
    std::vector<Decode> decodes;
    std::string text;
    std::vector<std::optional<std::string>> languages_used;
  };
  const auto none = std::optional<std::string>();
  const std::vector<Case> cases = {
      {"second decode has text", {said(" ", kTr), said("merhaba")}, "merhaba", {none, "tr"}},
      {"second decode empty too", {said("", kTr), said("")}, "", {none, "tr"}},
      {"no language detected: no second decode", {said("", kNoLanguage)}, "", {none}},
      {"text: no second decode", {said("merhaba", kTr)}, "merhaba", {none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWhisper fake;
    WhisperEngine engine = load(fake, "auto");
    fake.decodes.assign(c.decodes.begin(), c.decodes.end());
    EXPECT_EQ(engine.transcribe(kAudio), c.text);
    EXPECT_EQ(fake.languages, c.languages_used);
    // The second decode is not a detection: one tr so far, nothing locked.
    fake.decodes = {said("x", kTr)};
    ASSERT_TRUE(engine.transcribe(kAudio).has_value());
    EXPECT_EQ(fake.languages.back(), none);
  }
}

// --- partial decodes that can be given up -----------------------------------------

// An AbandonCheck that says yes from its n-th question on (0: never).
struct StopAt {
  int n;
  int asked = 0;
  // n = 3 answers no, no, yes; n = 0 never says yes; n = 1 says yes at the first question.
  bool operator()() { return ++asked >= n && n > 0; }
};

// Each case first detects tr once. An abandoned partial decode must leave both the reported
// language and that streak as they were.
TEST(WhisperEnginePartialTest, StopsWhenToldAndLeavesDetectionAsItWas) {
  struct Case {
    const char* name;
    std::vector<Decode> decodes;
    int stop_at;
    std::optional<std::string> text;  // none: abandoned
    int decodes_run;
    const char* detected;  // afterwards: the decodes that ran to their end detect
  };
  const std::vector<Case> cases = {
      {"told before it starts: whisper.cpp is not called", {said("a", kEn)}, 1, std::nullopt, 0, "tr"},
      {"told midway", {Decode{0, {"a"}, kEn, 5}}, 3, std::nullopt, 1, "tr"},
      {"never told", {Decode{0, {"a"}, kEn, 5}}, 0, "a", 1, "en"},
      {"told only as it ended: the whole text is kept", {Decode{0, {"a"}, kEn, 5, true}}, 3, "a", 1, "en"},
      {"auto's second decode, after an empty first one, is given up too",
       {Decode{0, {""}, kEn, 1}, Decode{0, {"b"}, kEn, 5}}, 4, std::nullopt, 2, "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWhisper fake;
    WhisperEngine engine = load(fake, "auto");
    fake.decodes = {said("x", kTr)};
    ASSERT_TRUE(engine.transcribe(kAudio).has_value());  // one tr so far
    fake.decodes.assign(c.decodes.begin(), c.decodes.end());
    const auto before = fake.params.size();

    StopAt stop{c.stop_at};
    // std::ref makes the engine ask this very StopAt, so its count carries over between questions
    // and from one decode to the next.
    auto text = engine.transcribe_partial(kAudio, std::ref(stop));
    ASSERT_TRUE(text.has_value()) << text.error().long_form();
    EXPECT_EQ(*text, c.text);
    // Decodes that reached whisper.cpp, counted by the parameters recorded since `before`.
    EXPECT_EQ(static_cast<int>(fake.params.size() - before), c.decodes_run);
    EXPECT_EQ(engine.detected_language(), c.detected);
    // With tr's streak left at one, the next tr locks it and the one after
    // is decoded in tr.
    fake.decodes = {said("y", kTr), said("z", kTr)};
    ASSERT_TRUE(engine.transcribe(kAudio).has_value());
    ASSERT_TRUE(engine.transcribe(kAudio).has_value());
    // If tr was still the streak, y locks it and z is sent in tr. After an en detection, y starts
    // a new streak and z is still decoded in auto.
    EXPECT_EQ(fake.languages.back(),
              std::string(c.detected) == "tr" ? std::optional<std::string>("tr") : std::nullopt);
  }
}

// transcribe sets no abort callback at all. A partial decode whose callback never says stop and
// whose decoder fails with code 8 reports that error rather than an abandoned result.
TEST(WhisperEnginePartialTest, OnlyPartialDecodesCanBeStoppedAndRealFailuresStayFailures) {
  FakeWhisper fake;
  WhisperEngine engine = load(fake, "en");
  fake.decodes = {Decode{0, {"a"}, kEn, 3}};
  EXPECT_EQ(engine.transcribe(kAudio), "a");
  EXPECT_EQ(fake.params.back().abort_callback, nullptr);
  EXPECT_EQ(fake.abort_asks, 0);

  // A decoder that fails on its own is no abandonment.
  fake.decodes = {Decode{8, {}, kEn, 3}};
  auto failed = engine.transcribe_partial(kAudio, [] { return false; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().long_form(), "whisper çözümü başarısız: Failed to run the decoder.");
  EXPECT_EQ(fake.abort_asks, 3);
}

// With a fixed language, empty text is never decoded again (three transcribes, three decodes, all
// in tr), and no detection is read.
TEST(WhisperEngineDetectionTest, FixedLanguageNeverDetects) {
  FakeWhisper fake;
  WhisperEngine engine = load(fake, "tr");
  fake.decodes = {said("", kTr), said("", kTr), said("", kTr)};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(engine.transcribe(kAudio), "");
  EXPECT_EQ(fake.languages, (std::vector<std::optional<std::string>>(3, "tr")));
  EXPECT_FALSE(engine.detected_language());
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "lang_id"), 0);
}

}  // namespace
}  // namespace vellora
