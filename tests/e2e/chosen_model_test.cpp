// Choosing and deleting models on the vellora program while models are kept
// resident, as a person does: the hot-key pressed with xdotool, speech into
// the microphone, the tray's models submenu clicked over the session bus and
// the window's models tab used with the keyboard. Two generated speech
// models stand for two catalogue models and are told apart by memory: one
// the size of tiny.en as "Small", one of 8 MB as "Medium".
//  - Medium chosen while a stopped session still decodes with Small: once
//    that session has ended, Medium is the model resident, not Small.
//  - The only model installed, serving in place of a selected model that is
//    not installed, deleted: the tray no longer reads Ready, and the
//    hot-key's start fails as it does with no model installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/env.h"
#include "e2e/program_on_desktop.h"
#include "shell/settings.h"

namespace vellora::testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kSmallModel = fs::path(VELLORA_BINARY_DIR) / "models/ggml-tiny-en.bin";
const fs::path kMediumModel = fs::path(VELLORA_BINARY_DIR) / "models/ggml-test-en.bin";

constexpr const char* kSessionClosed = "[dictation] oturum kapandı";

fs::path models_folder(const fs::path& home) { return home / "Library/Application Support/com.vellorahq.vellora/models"; }

// Under AddressSanitizer freed memory waits in the sanitizer's quarantine
// before it goes back to the system: the program's is switched off, so that
// its memory tells which models it holds.
class FreedMemoryLeaves {
 public:
  FreedMemoryLeaves() {
    if (auto options = env::get("ASAN_OPTIONS")) asan_.emplace("ASAN_OPTIONS", *options + " quarantine_size_mb=0");
  }

 private:
  std::optional<ScopedEnv> asan_;
};

// The settings of the test's home: models kept resident, the first-run
// wizard done, and the speech model `stt` selected.
void keep_models(const std::string& stt) {
  settings::update([&](Settings& s) {
    s.keep_models = true;
    s.onboarding_done = true;
    s.stt_model = stt;
  });
}

// The number of lines of `lines` that contain `needle`.
std::size_t count(const std::vector<std::string>& lines, std::string_view needle) {
  return static_cast<std::size_t>(
      std::ranges::count_if(lines, [&](const std::string& line) { return line.find(needle) != std::string::npos; }));
}

// The program's memory once it has settled: its resident set has moved by
// less than 4 MiB over three seconds, looked at every second.
long settled_kib(const ProgramOnDesktop& app) {
  std::vector<long> seen;
  wait_until(
      [&] {
        seen.push_back(resident_kib(app.child->pid()));
        if (seen.size() < 4) return false;
        const auto last = std::vector<long>(seen.end() - 4, seen.end());
        return std::ranges::max(last) - std::ranges::min(last) < 4096;
      },
      90s, 1000ms);
  return seen.back();
}

// A session with speech that is stopped once it has heard some of it.
void dictate_briefly(ProgramOnDesktop& app, const fs::path& speech) {
  press_hotkey();
  ASSERT_TRUE(wait_until([&] { return app.tray->recording(); }, 60s, kTrayPoll)) << app.tray->status();
  app.pulse.play(speech);
  press_hotkey();
  ASSERT_TRUE(wait_until([&] { return app.tray->idle(); }, 60s, kTrayPoll)) << app.tray->status();
}

TEST(ChosenModelEndToEndTest, AModelChosenWhileAStoppedSessionStillDecodesIsTheOneResidentAfterwards) {
  const FreedMemoryLeaves freed;
  ASSERT_TRUE(fs::exists(kSmallModel) && fs::exists(kMediumModel));
  auto app = ProgramOnDesktop::start(kSmallModel, {"taskset", "-c", "0,1"}, [](const fs::path& home) {
    fs::copy_file(kMediumModel, models_folder(home) / "ggml-large-v3-turbo-q5_0.bin");
    keep_models("small");
  });
  ASSERT_TRUE(app);
  const fs::path sentence = app->home->path() / "sentence.wav";
  app->pulse.speak("Please write this down for me and then go on with the next line", sentence);

  // Small is resident after a session, as keeping models asks.
  dictate_briefly(*app, sentence);
  const long small_kib = settled_kib(*app);
  ASSERT_TRUE(app->tray->idle()) << app->tray->status();

  // Stopped in the middle of speech, Medium chosen 0.15 s later while the
  // session still decodes with Small.
  const std::size_t closed = count(app->err->lines(), kSessionClosed);
  press_hotkey();
  ASSERT_TRUE(wait_until([&] { return app->tray->recording(); }, 60s, kTrayPoll)) << app->tray->status();
  auto speaking = app->pulse.start_play(sentence);
  std::this_thread::sleep_for(2500ms);
  press_hotkey();
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(app->tray->click("Medium  ·  7 MB"));
  ASSERT_TRUE(speaking.wait());
  ASSERT_TRUE(wait_until([&] { return count(app->err->lines(), kSessionClosed) == closed + 1; }, 60s, 20ms));
  ASSERT_TRUE(wait_until([&] { return app->tray->idle(); }, 60s, kTrayPoll)) << app->tray->status();
  const long medium_kib = settled_kib(*app);

  fmt::print("resident after a session with Small: {} MiB; after Medium was chosen as it ended: {} MiB\n",
             small_kib / 1024, medium_kib / 1024);
  EXPECT_LT(medium_kib, small_kib - 40 * 1024) << "Small stayed resident in place of Medium";
  EXPECT_EQ(settings::load().stt_model, "turbo");
  EXPECT_TRUE(app->tray->idle()) << app->tray->status();
  app->quit();
}

TEST(ChosenModelEndToEndTest, DeletingTheOnlyModelWhileItIsResidentLeavesNoModelToStart) {
  const FreedMemoryLeaves freed;
  ASSERT_TRUE(fs::exists(kSmallModel));
  // "large" is selected but not installed: the installed Small serves.
  auto app = ProgramOnDesktop::start(kSmallModel, {}, [](const fs::path&) { keep_models("large"); });
  ASSERT_TRUE(app);
  const fs::path sentence = app->home->path() / "sentence.wav";
  app->pulse.speak("Please write this down for me", sentence);
  dictate_briefly(*app, sentence);
  const long resident = settled_kib(*app);

  // The window's models tab, from the tray; its first button past the
  // header (three theme buttons, three tabs) deletes the only installed model.
  ASSERT_TRUE(app->tray->click("Manage models…"));
  ASSERT_TRUE(wait_until([&] { return run_ok("xdotool", {"search", "--onlyvisible", "--name", "Vellora"}).has_value(); }, 30s, 100ms));
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(run_ok("xdotool", {"key", "Tab"}));
  ASSERT_TRUE(run_ok("xdotool", {"key", "space"}));
  ASSERT_TRUE(app->err->wait_for("[models] silindi: ", 20s)) << "the window's delete button was not reached";

  EXPECT_TRUE(wait_until([&] { return app->tray->status() == "No speech model installed\tv0.3.0"; }, 10s, kTrayPoll))
      << app->tray->status();
  EXPECT_FALSE(app->tray->enabled("Start Dictation"));
  const long released = settled_kib(*app);

  // The hot-key's start fails as it does with no model installed.
  const std::size_t lines = app->err->lines().size();
  press_hotkey();
  ASSERT_TRUE(app->err->wait_for("[hotkey] başlatılamadı: whisper modeli yüklenemedi", 30s, lines));
  EXPECT_EQ(count(app->err->lines(), " — dinliyorum"), 1u) << "a session recorded with the deleted model";
  fmt::print("resident with the model: {} MiB; after its deletion: {} MiB\n", resident / 1024, released / 1024);
  EXPECT_LT(released, resident - 40 * 1024) << "the deleted model stayed resident";
  app->quit();
}

}  // namespace
}  // namespace vellora::testing_support
