// Dictation end to end with only real parts: speech from espeak-ng played
// into a private PulseAudio server, captured by the microphone through
// PortAudio, recognised by the whisper engine on a generated model, corrected
// by llama-server on a generated model (or passed through when the program
// is not there), and typed into a focused xterm on a private X server.
//
// The generated models give meaningless but repeatable text, so what the
// session sent is compared with what was transcribed and typed, never with
// the spoken words.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/stderr_filter.h"
#include "core/process.h"
#include "platform/backend.h"
#include "platform/headless/recording_app.h"
#include "shell/dictation.h"
#include "support/dictation_internals.h"
#include "support/llama_server.h"
#include "support/process_scan.h"
#include "support/pulse_server.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/typing_target.h"
#include "support/wait.h"
#include "support/xvfb_server.h"

namespace vellora {
namespace {

using Internals = dictation::ServiceInternals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace testing_support;

const fs::path kSpeechModel = fs::path(VELLORA_BINARY_DIR) / "models/ggml-test-en.bin";

struct Recorded {
  std::string name;
  std::string text;  // the payload's string, or the event's status
};

std::vector<Recorded> session_events(const platform::headless::RecordingApp& app) {
  std::vector<Recorded> out;
  for (const auto& e : app.events()) {
    if (e.name == "dictation://partial") continue;
    out.push_back({e.name, json::parse(e.payload).get<std::string>()});
  }
  return out;
}

// The finals that follow "recording" at the start of `events`, each one
// replaced by its corrected text when that follows it, and where the events
// after them begin.
struct LeadingFinals {
  std::vector<std::string> texts;
  std::size_t end = 1;
};

LeadingFinals leading_finals(const std::vector<Recorded>& events) {
  LeadingFinals out;
  std::size_t& i = out.end;
  for (; i < events.size() && events[i].name == "dictation://final"; ++i) {
    std::string text = events[i].text;
    if (i + 1 < events.size() && events[i + 1].name == "dictation://corrected") text = events[++i].text;
    out.texts.push_back(text);
  }
  return out;
}

// What the session types for those finals: each after one blank.
std::string typing_of(const std::vector<std::string>& finals) {
  std::string typed;
  for (const auto& text : finals) typed += " " + text;
  return typed;
}

TEST(DictationEndToEndTest, SpeechIsTranscribedCorrectedAndTypedIntoTheFocusedWindow) {
  platform::use_backend(platform::default_backend());
  // Two threads live as long as the process once they start: the standard
  // error relay and the thread that forks tied children. Started here, they
  // are not taken for threads the session left behind.
  audio::filter_library_chatter();
  auto warm_up = process::Child::spawn("/bin/true", {}, {.tied = true});
  ASSERT_TRUE(warm_up) << warm_up.error().long_form();
  ASSERT_TRUE(warm_up->wait());
  const std::size_t threads_before = thread_count();

  // The sound server first: started with a display, it would launch a
  // session bus for itself.
  PulseServer pulse;
  pulse.apply_env();
  pulse.keep_monitor_live();
  auto xvfb = XvfbServer::start();
  ASSERT_TRUE(xvfb) << xvfb.error().long_form();
  ScopedEnv display("DISPLAY", (*xvfb)->display());
  auto target = TypingTarget::start((*xvfb)->display());
  ASSERT_TRUE(target) << target.error().long_form();
  ASSERT_TRUE((*target)->focus());

  TempHome home;  // settings and log of this test; no copying to the clipboard
  // The same sentence twice, with a pause that closes each utterance.
  const fs::path sentence = home.path() / "sentence.wav";
  pulse.speak("Please write this down for me.", sentence);

  // The real llama-server when the set-up built it, else pass-through.
  std::optional<fs::path> corrector_model;
  std::optional<ScopedEnv> server_env;
  if (fs::exists(llama_server_path())) {
    server_env.emplace("VELLORA_LLAMA_SERVER", llama_server_path().string());
    corrector_model = llama_test_model_path();
  }

  platform::headless::RecordingApp recording;
  const platform::AppHandle app = recording.handle();
  {
    DictationService service;
    service.set_inject_enabled(true);
    service.set_keep_models(true);
    auto started = service.start(app, kSpeechModel, "en", corrector_model);
    ASSERT_TRUE(started) << started.error().long_form();
    if (corrector_model) {
      EXPECT_THAT(children_of(::getpid(), "llama-server"), ::testing::SizeIs(1));
    }

    ASSERT_TRUE(wait_until([&] { return !recording.payloads("dictation://status").empty(); }, 30s, 20ms));
    ASSERT_EQ(recording.payloads("dictation://status").front(), R"("recording")");
    // The session's stream is ready once it records, and hears all from there on.
    pulse.play(sentence);
    // Then once more after the first utterance closed. Decodes are slow on
    // a busy machine.
    ASSERT_TRUE(wait_until([&] { return !recording.payloads("dictation://final").empty(); }, 180s, 20ms))
        << "the first utterance was not recognised";
    pulse.play(sentence);
    ASSERT_TRUE(wait_until([&] { return recording.payloads("dictation://final").size() >= 2; }, 180s, 20ms))
        << recording.payloads("dictation://final").size() << " of the two utterances were recognised";
    // Every final typed: its corrected text, or its own once that was
    // rejected and the final had waited.
    ASSERT_TRUE(wait_until(
        [&] { return (*target)->text() == typing_of(leading_finals(session_events(recording)).texts); }, 30s, 20ms))
        << (*target)->text();

    auto stopped = service.stop(app);
    ASSERT_TRUE(stopped) << stopped.error().long_form();

    // "recording", then each final with its corrected text (a corrected text
    // the filter rejected is missing: the final's own text was typed), then
    // "idle" from the session and from the stop.
    const auto events = session_events(recording);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().name, "dictation://status");
    EXPECT_EQ(events.front().text, "recording");
    const auto [finals, i] = leading_finals(events);
    ASSERT_FALSE(finals.empty()) << "no speech was recognised";
    ASSERT_EQ(events.size() - i, 3u) << "unexpected events after the finals";
    EXPECT_EQ(events[i].text, "idle");
    EXPECT_EQ(events[i + 1].text, "idle");
    EXPECT_EQ(events[i + 2].name, "dictation://cleared");

    EXPECT_EQ(service.transcript().finals, finals);
    const std::string expected_typed = typing_of(finals);
    EXPECT_EQ((*target)->wait_for_text(expected_typed.size(), 10s), expected_typed);

    // Keep-resident: both models are back in their slots, the server runs.
    EXPECT_FALSE(service.is_running());
    EXPECT_TRUE(service.models_resident());
    EXPECT_TRUE(Internals::corrector_slot(service).lock()->has_value());
    if (corrector_model) {
      EXPECT_THAT(children_of(::getpid(), "llama-server"), ::testing::SizeIs(1));
    }

    // Without keep-resident a stop releases them, and the server with them.
    service.set_keep_models(false);
    ASSERT_TRUE(service.stop(app));
    EXPECT_FALSE(service.models_resident());
    EXPECT_FALSE(Internals::corrector_slot(service).lock()->has_value());
    EXPECT_THAT(children_of(::getpid(), "llama-server"), ::testing::IsEmpty());
  }
  (*target)->stop();
  (*xvfb)->stop();
  pulse.stop();
  for (pid_t pid : children_of(::getpid())) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(stat, line);
    ADD_FAILURE() << "child left behind: " << line;
  }
  // The session thread is gone; other threads (the libraries' own) may
  // come and go, but none is left over.
  wait_until([&] { return thread_count() <= threads_before && threads_named("session_thread").empty(); }, 20s, 20ms);
  EXPECT_THAT(threads_named("session_thread"), ::testing::IsEmpty());
  EXPECT_LE(thread_count(), threads_before) << "a thread was left behind";
}

}  // namespace
}  // namespace vellora
