// The whisper engine on the real whisper.cpp, with the generated random-weight
// models of the build tree (their text is meaningless but repeatable).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>

#include "core/text.h"
#include "engine/whisper_engine.h"
#include "support/speech.h"

namespace vellora {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::filesystem::path kModels = std::filesystem::path(VELLORA_BINARY_DIR) / "models";
const std::filesystem::path kEnglishModel = kModels / "ggml-test-en.bin";
const std::filesystem::path kMultiModel = kModels / "ggml-test-multi.bin";

const std::vector<float>& english_speech() {
  static const std::vector<float> samples = [] {
    auto s = testing_support::speak("The quick brown fox jumps over the lazy dog.", "en");
    EXPECT_TRUE(s.has_value()) << s.error().long_form();
    return s.value_or(std::vector<float>(32000, 0.0f));
  }();
  return samples;
}

const std::vector<float>& turkish_speech() {
  static const std::vector<float> samples = [] {
    auto s = testing_support::speak("Bugün hava çok güzel, dışarı çıkalım mı?", "tr");
    EXPECT_TRUE(s.has_value()) << s.error().long_form();
    return s.value_or(std::vector<float>(32000, 0.0f));
  }();
  return samples;
}

WhisperEngine load(const std::filesystem::path& model, std::string_view language) {
  auto engine = WhisperEngine::load(model, language);
  EXPECT_TRUE(engine.has_value()) << engine.error().long_form();
  if (!engine) std::abort();
  return std::move(*engine);
}

void expect_clean_text(const std::string& text) {
  EXPECT_TRUE(text::is_valid_utf8(text)) << text;
  EXPECT_EQ(text::trim(text), text);
}

TEST(WhisperIntegrationTest, DecodesSpeechAndSilenceRepeatablyWithoutWritingToStandardError) {
  ::testing::internal::CaptureStderr();
  WhisperEngine engine = load(kEnglishModel, "en");
  auto first = engine.transcribe(english_speech());
  auto again = engine.transcribe(english_speech());
  auto silence = engine.transcribe(std::vector<float>(2 * 16000, 0.0f));
  const std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(first.has_value()) << first.error().long_form();
  ASSERT_TRUE(again.has_value()) << again.error().long_form();
  ASSERT_TRUE(silence.has_value()) << silence.error().long_form();
  // The generated models end their text after a few words, as speech would.
  EXPECT_FALSE(first->empty());
  expect_clean_text(*first);
  expect_clean_text(*silence);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(err, "");
  // A fixed language is never detected.
  EXPECT_FALSE(engine.detected_language());

  // A second engine on the same model gives the same text.
  WhisperEngine other = load(kEnglishModel, "en");
  EXPECT_EQ(other.transcribe(english_speech()), *first);
}

TEST(WhisperIntegrationTest, MultilingualModelReportsTheDetectedLanguage) {
  WhisperEngine engine = load(kMultiModel, "auto");
  auto first = engine.transcribe(turkish_speech());
  ASSERT_TRUE(first.has_value()) << first.error().long_form();
  const auto detected = engine.detected_language();
  ASSERT_TRUE(detected.has_value());
  EXPECT_THAT(*detected, MatchesRegex("[a-z]{2,3}"));

  // Decoding in the detected language gives the same text as detecting it;
  // after the second equal detection the language is locked and used.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(engine.transcribe(turkish_speech()), *first);
    EXPECT_EQ(engine.detected_language(), detected);
  }
  WhisperEngine fixed = load(kMultiModel, *detected);
  EXPECT_EQ(fixed.transcribe(turkish_speech()), *first);
  EXPECT_FALSE(fixed.detected_language());
}

TEST(WhisperIntegrationTest, LoadFailures) {
  struct Case {
    const char* name;
    std::filesystem::path path;
    const char* long_form;
  };
  const std::vector<Case> cases = {
      {"missing file", kModels / "no-such-model.bin", "whisper modeli yüklenemedi: Failed to create a new whisper context."},
      {"NUL byte in the path",
       std::filesystem::path(kEnglishModel.native() + std::string(1, '\0') + ".bin"),
       nullptr},
      {"not a model", std::filesystem::path(VELLORA_SOURCE_DIR) / "CMakeLists.txt",
       "whisper modeli yüklenemedi: Failed to create a new whisper context."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    auto engine = WhisperEngine::load(c.path, "auto");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(engine.has_value());
    if (c.long_form) {
      EXPECT_EQ(engine.error().long_form(), c.long_form);
    } else {
      EXPECT_EQ(engine.error().long_form(),
                "whisper modeli yüklenemedi: A null byte was detected in a user-provided string. Index: " +
                    std::to_string(kEnglishModel.native().size()));
    }
  }
}

TEST(WhisperIntegrationTest, EmptyBufferFailsAndTheEngineStaysUsable) {
  WhisperEngine engine = load(kEnglishModel, "en");
  auto empty = engine.transcribe({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().long_form(), "whisper çözümü başarısız: Input sample buffer was empty.");
  // Shorter than whisper.cpp's 100 ms minimum: no text, no failure.
  EXPECT_EQ(engine.transcribe(std::vector<float>(800, 0.1f)), "");
  auto text = engine.transcribe(english_speech());
  EXPECT_TRUE(text.has_value());
}

// A partial decode given up midway, at any point of whisper.cpp's work,
// leaves the engine decoding as before.
TEST(WhisperIntegrationTest, AbandonedPartialDecodesLeaveTheEngineUsable) {
  WhisperEngine engine = load(kEnglishModel, "en");
  const auto expected = engine.transcribe(english_speech());
  ASSERT_TRUE(expected.has_value());

  int questions = 0;
  auto whole = engine.transcribe_partial(english_speech(), [&] { return ++questions, false; });
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, *expected);
  ASSERT_GT(questions, 3);

  for (int stop_at : {1, questions / 2}) {
    SCOPED_TRACE(stop_at);
    int asked = 0;
    auto abandoned = engine.transcribe_partial(english_speech(), [&] { return ++asked >= stop_at; });
    ASSERT_TRUE(abandoned.has_value()) << abandoned.error().long_form();
    EXPECT_EQ(*abandoned, std::nullopt);
    EXPECT_EQ(asked, stop_at) << "asked again after saying stop";
    EXPECT_EQ(engine.transcribe(english_speech()), *expected);
  }
}

// whisper.cpp asks its abort callback only after the encoder and between
// decoder steps; the build's patch makes the compute back-ends ask it while
// any graph computes, so that a decode is given up within one operation.
TEST(WhisperIntegrationTest, AbortCallbackIsAskedWhileTheEncoderComputes) {
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(kEnglishModel.c_str(), whisper_context_default_params());
  ASSERT_NE(ctx, nullptr);
  whisper_state* state = whisper_init_state(ctx);
  ASSERT_NE(state, nullptr);

  struct Seen {
    int questions = 0;
    int at_first_logits = -1;  // questions asked once the encoder and the first decoder pass were done
  } seen;
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.language = "en";
  params.print_progress = false;
  params.abort_callback = [](void* data) {
    ++static_cast<Seen*>(data)->questions;
    return false;
  };
  params.abort_callback_user_data = &seen;
  params.logits_filter_callback = [](whisper_context*, whisper_state*, const whisper_token_data*, int, float*,
                                     void* data) {
    auto* s = static_cast<Seen*>(data);
    if (s->at_first_logits < 0) s->at_first_logits = s->questions;
  };
  params.logits_filter_callback_user_data = &seen;
  const auto& speech = english_speech();
  EXPECT_EQ(whisper_full_with_state(ctx, state, params, speech.data(), static_cast<int>(speech.size())), 0);
  // Unpatched, two questions come before the first logits: one after the
  // encoder, one after the decoder's first pass.
  EXPECT_GT(seen.at_first_logits, 20);

  // The back-ends forget the callback when the call ends: a later decode
  // without one never asks it.
  const int asked = seen.questions;
  params.abort_callback = nullptr;
  params.abort_callback_user_data = nullptr;
  params.logits_filter_callback = nullptr;
  EXPECT_EQ(whisper_full_with_state(ctx, state, params, speech.data(), static_cast<int>(speech.size())), 0);
  EXPECT_EQ(seen.questions, asked);
  whisper_free_state(state);
  whisper_free(ctx);
}

// The dictation service keeps the engine in an optional slot and moves it
// into a session's pipeline and back.
TEST(WhisperIntegrationTest, EngineMovesThroughAPipelineAndKeepsWorking) {
  struct Echo {
    Result<std::string> correct(std::string_view text) { return std::string(text); }
  };
  std::optional<WhisperEngine> slot = load(kEnglishModel, "en");
  const auto expected = slot->transcribe(english_speech());
  ASSERT_TRUE(expected.has_value());

  pipeline::Pipeline<WhisperEngine, Echo> session(std::move(*slot), Echo{});
  slot.reset();
  auto [engine, corrector] = std::move(session).into_parts();
  slot.emplace(std::move(engine));
  EXPECT_EQ(slot->transcribe(english_speech()), *expected);
}

// libggml sets a terminate handler as it loads that runs gdb on the dying
// process; the program's fatal errors must end as the C++ runtime ends them.
TEST(WhisperIntegrationTest, TheLibrariesLeaveTheRuntimesTerminateHandlerInPlace) {
  EXPECT_EQ(std::get_terminate(), &__gnu_cxx::__verbose_terminate_handler);
}

}  // namespace
}  // namespace vellora
