// Dictating on, right after a stop, as a person does: the vellora program on
// a private desktop and sound server, with a speech model the size of
// tiny.en, the hot-key pressed with xdotool. The program runs on two cores,
// so that its decodes take as long as on a modest laptop: a session stopped
// in the middle of speech still decodes, flushes and closes its microphone
// for over two seconds. The next start comes 0 s, 0.25 s or 0.8 s after the
// stop, and must record until its own stop: one record stream, its speech
// typed once, the tray saying it records; and after its stop, nothing open
// and nothing resident.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "e2e/program_on_desktop.h"

namespace vellora::testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kSpeechModel = fs::path(VELLORA_BINARY_DIR) / "models/ggml-tiny-en.bin";

constexpr const char* kListening = " — dinliyorum";
constexpr const char* kSessionClosed = "[dictation] oturum kapandı";
constexpr const char* kModelsReleased = "[dictation] modeller bellekten bırakıldı";
constexpr const char* kCorrected = "[dictation] corrected: ";
constexpr const char* kTyped = "[inject] yazıldı (";

bool contains(const std::string& line, std::string_view needle) { return line.find(needle) != std::string::npos; }

std::size_t count_from(const std::vector<std::string>& lines, std::size_t from, std::string_view needle) {
  return static_cast<std::size_t>(std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())),
                                                lines.end(), [&](const std::string& line) { return contains(line, needle); }));
}

// The number of the last line containing `needle`, which is there.
std::size_t last_line_with(const std::vector<std::string>& lines, std::string_view needle) {
  const auto found =
      std::find_if(lines.rbegin(), lines.rend(), [&](const std::string& line) { return contains(line, needle); });
  return static_cast<std::size_t>(std::distance(found, lines.rend())) - 1;
}

// What the sessions typed from line `from` on: each corrected text after one
// blank (the program runs without a corrector, so every accepted final has
// one, and a rejected final is typed by nobody).
std::string typed_from(const std::vector<std::string>& lines, std::size_t from) {
  std::string typed;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].starts_with(kCorrected)) typed += " " + lines[i].substr(std::string_view(kCorrected).size());
  }
  return typed;
}

TEST(StartAfterStopEndToEndTest, AStartPressedWhileTheStoppedSessionStillFinishesRecordsUntilItsOwnStop) {
  ASSERT_TRUE(fs::exists(kSpeechModel)) << kSpeechModel;
  auto app = ProgramOnDesktop::start(kSpeechModel, {"taskset", "-c", "0,1"});
  ASSERT_TRUE(app);
  PulseServer& pulse = app->pulse;
  OutputLines& err = *app->err;
  const TrayMenu& tray = *app->tray;
  const pid_t program = app->child->pid();
  const fs::path sentence = app->home->path() / "sentence.wav";
  pulse.speak("Please write this down for me and then go on with the next line", sentence);

  for (const auto pause : {0ms, 250ms, 800ms}) {
    SCOPED_TRACE(fmt::format("start {} ms after the stop", pause.count()));
    app->target->clear();
    const std::size_t row = err.lines().size();

    // Dictate, and stop in the middle of the speech.
    press_hotkey();
    ASSERT_TRUE(wait_until([&] { return tray.recording(); }, 60s, kTrayPoll)) << tray.status();
    auto speaking = pulse.start_play(sentence);
    std::this_thread::sleep_for(2500ms);
    press_hotkey();
    std::this_thread::sleep_for(pause);
    press_hotkey();
    ASSERT_TRUE(speaking.wait());
    ASSERT_TRUE(wait_until([&] { return count_from(err.lines(), row, kListening) == 2; }, 60s, 20ms))
        << "the new session did not open the microphone";
    const auto listening = Clock::now();
    const std::size_t second = last_line_with(err.lines(), kListening);
    EXPECT_EQ(count_from(err.lines(), row, kSessionClosed), 1u) << "the stopped session had not ended first";

    // Speech into the new session, which goes on recording.
    pulse.play(sentence);
    std::this_thread::sleep_until(listening + 4s);
    EXPECT_TRUE(tray.recording()) << tray.status();
    EXPECT_EQ(pulse.record_streams_of(program), 1u);
    EXPECT_EQ(count_from(err.lines(), second, kSessionClosed), 0u) << "the new session ended by itself";

    // Typed, and done: the session has said nothing for a while and typed
    // every corrected text (the stop's keys must not come while it types).
    std::size_t said = 0;
    ASSERT_TRUE(wait_until(
        [&] {
          const auto lines = err.lines();
          const std::size_t corrected = count_from(lines, second, kCorrected);
          const bool done = lines.size() == said && corrected > 0 && count_from(lines, second, kTyped) == corrected;
          said = lines.size();
          return done;
        },
        120s, 1500ms))
        << "the new session typed nothing";

    // Its own stop: every final typed once, no stream, no model.
    press_hotkey();
    ASSERT_TRUE(wait_until([&] { return tray.idle(); }, 60s, kTrayPoll)) << tray.status();
    ASSERT_TRUE(err.wait_for(kModelsReleased, 60s, second)) << "the models were not released";
    EXPECT_TRUE(wait_until([&] { return pulse.record_streams_of(program) == 0; }, 10s, 100ms))
        << "a record stream was left open";
    std::this_thread::sleep_for(500ms);
    const auto lines = err.lines();
    std::vector<std::string> ends;
    for (std::size_t i = second; i < lines.size(); ++i) {
      if (lines[i] == kSessionClosed || lines[i] == kModelsReleased) ends.push_back(lines[i]);
    }
    EXPECT_THAT(ends, ::testing::ElementsAre(kSessionClosed, kModelsReleased))
        << "a model went back into its slot after the release";
    EXPECT_TRUE(tray.idle()) << tray.status();
    const std::string typed = typed_from(lines, row);
    EXPECT_EQ(app->target->wait_for_text(typed.size(), 10s), typed);
  }

  app->quit();
}

}  // namespace
}  // namespace vellora::testing_support
