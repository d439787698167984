// Dictation driven like a person drives it, on the vellora program itself:
// a private desktop (Xvfb and a session bus) and sound server, the generated
// speech model selected, the hot-key pressed with xdotool, speech played into
// the microphone and typed into a focused terminal, and the tray menu read
// and clicked over D-Bus as a tray host does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/program_on_desktop.h"
#include "support/x11_window.h"

namespace vellora::testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const fs::path kSpeechModel = fs::path(VELLORA_BINARY_DIR) / "models/ggml-test-en.bin";

Result<std::string> clipboard_text() { return run_ok("xclip", {"-o", "-selection", "clipboard"}); }

// The program's window while it is shown, else none.
std::optional<unsigned long> shown_window() { return shown_window_titled("Vellora"); }

TEST(HotkeyTrayEndToEndTest, TheHotKeyAndTheTrayStartAndStopDictationAndCopyTheTranscript) {
  ASSERT_TRUE(fs::exists(kSpeechModel)) << kSpeechModel;
  // The generated English model installed as the selected speech model; no
  // corrector.
  auto app = ProgramOnDesktop::start(kSpeechModel);
  ASSERT_TRUE(app);
  PulseServer& pulse = app->pulse;
  TypingTarget* target = app->target.get();
  OutputLines& err = *app->err;
  const TrayMenu& tray = *app->tray;
  const fs::path sentence = app->home->path() / "sentence.wav";
  pulse.speak("Please write this down for me.", sentence);

  // --- the hot-key: a press starts, speech is typed, a second press stops.
  ASSERT_TRUE(target->focus());
  press_hotkey();
  ASSERT_TRUE(wait_until([&] { return tray.recording(); }, 60s, kTrayPoll)) << tray.status();
  // The program's stream is ready once it records, and hears all from there on.
  pulse.play(sentence);
  const std::string typed = target->wait_for_text(2, 120s);
  ASSERT_THAT(typed, StartsWith(" ")) << "nothing was typed into the focused window";
  press_hotkey();
  ASSERT_TRUE(wait_until([&] { return tray.idle(); }, 30s, kTrayPoll)) << tray.status();
  EXPECT_EQ(target->text(), typed) << "nothing more after the stop";

  // --- the tray: copy the transcript, then start and stop from the menu.
  ASSERT_TRUE(tray.enabled("Copy Last Transcript"));
  {
    const Status clicked = tray.click("Copy Last Transcript");
    ASSERT_TRUE(clicked) << clicked.error().long_form();
  }
  ASSERT_TRUE(err.wait_for("[tray] transkript panoya kopyalandı (", 10s));
  auto copied = clipboard_text();
  ASSERT_TRUE(copied) << copied.error().long_form();
  // Every final was typed after one blank; the copy joins them with one.
  EXPECT_EQ(" " + *copied, typed);

  {
    const Status clicked = tray.click("Start Dictation");
    ASSERT_TRUE(clicked) << clicked.error().long_form();
  }
  ASSERT_TRUE(wait_until([&] { return tray.recording(); }, 60s, kTrayPoll)) << tray.status();

  // Closing the window hides it; the session goes on and the tray still
  // says it records, with Stop enabled.
  {
    const Status clicked = tray.click("Open Transcript Window");
    ASSERT_TRUE(clicked) << clicked.error().long_form();
  }
  ASSERT_TRUE(wait_until([&] { return shown_window().has_value(); }, 20s, 50ms)) << "the window did not show";
  {
    const Status closed = request_window_close(app->desktop->display(), *shown_window());
    ASSERT_TRUE(closed) << closed.error().long_form();
  }
  ASSERT_TRUE(wait_until([&] { return !shown_window(); }, 20s, 50ms)) << "the close did not hide the window";
  // The tray answers on the loop that handled the close, after it.
  EXPECT_TRUE(tray.recording()) << tray.status();
  EXPECT_TRUE(tray.enabled("Stop Dictation"));
  {
    const Status clicked = tray.click("Stop Dictation");
    ASSERT_TRUE(clicked) << clicked.error().long_form();
  }
  ASSERT_TRUE(wait_until([&] { return tray.idle(); }, 30s, kTrayPoll)) << tray.status();

  // --- the orderly quit.
  app->quit();
  for (const auto& line : err.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("başlatılamadı")));
}

}  // namespace
}  // namespace vellora::testing_support
