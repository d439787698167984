// Dictation driven like a person drives it, on the vellora program itself:
// a private desktop (Xvfb and a session bus) and sound server, the generated
// speech model selected, the hot-key pressed with xdotool, speech played into
// the microphone and typed into a focused terminal, and the tray menu read
// and clicked over D-Bus as a tray host does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/process.h"
#include "e2e/tray_menu.h"
#include "support/dbus_menu.h"
#include "support/desktop_session.h"
#include "support/output_lines.h"
#include "support/process_scan.h"
#include "support/pulse_server.h"
#include "support/run.h"
#include "support/scoped_env.h"
#include "support/selected_model.h"
#include "support/temp_home.h"
#include "support/typing_target.h"
#include "support/wait.h"
#include "support/x11_window.h"
#include "support/xvfb_server.h"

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
  // The sound server first: started with a display, it would launch a
  // session bus for itself.
  PulseServer pulse;
  pulse.apply_env();
  pulse.keep_monitor_live();
  auto desktop = DesktopSession::start();
  ASSERT_TRUE(desktop) << desktop.error().long_form();
  TempDir runtime;  // the single-instance lock
  fs::permissions(runtime.path(), fs::perms::owner_all);
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
  TempHome home;
  for (const char* name : {"VELLORA_LANG", "VELLORA_AUTOSTART", "VELLORA_LLAMA_SERVER", "VELLORA_CORRECTOR",
                           "VELLORA_INJECT", "VELLORA_KEEP_MODELS"}) {
    ::unsetenv(name);
  }
  const std::string marker = "HOME=" + home.path().string();

  // The generated English model installed as the selected speech model; no
  // corrector.
  ASSERT_TRUE(select_speech_model(home.path(), kSpeechModel));
  const fs::path sentence = home.path() / "sentence.wav";
  pulse.speak("Please write this down for me.", sentence);

  auto target = TypingTarget::start(desktop->get()->display());
  ASSERT_TRUE(target) << target.error().long_form();
  ASSERT_TRUE((*target)->focus());

  auto child = spawn_test_child(VELLORA_EXE, {}, {.in = process::Stdio::Null, .out = process::Stdio::Null,
                                                  .err = process::Stdio::Pipe});
  ASSERT_TRUE(child) << child.error().long_form();
  OutputLines err(child->stderr_fd());
  ASSERT_TRUE(err.wait_for("[hotkey] kayıtlı: Alt+Super+KeyD (⌥⌘D)", 30s));
  auto bus = bus_name_of_pid(child->pid(), kItemPath, 20s);
  ASSERT_TRUE(bus) << bus.error().long_form();
  const TrayMenu tray(*bus);
  ASSERT_TRUE(wait_until([&] { return tray.idle(); }, 10s, kTrayPoll)) << tray.status();

  // --- the hot-key: a press starts, speech is typed, a second press stops.
  ASSERT_TRUE((*target)->focus());
  ASSERT_TRUE(run_ok("xdotool", {"key", "alt+super+d"}));
  ASSERT_TRUE(wait_until([&] { return tray.recording(); }, 60s, kTrayPoll)) << tray.status();
  // The program's stream is ready once it records, and hears all from there on.
  pulse.play(sentence);
  const std::string typed = (*target)->wait_for_text(2, 120s);
  ASSERT_THAT(typed, StartsWith(" ")) << "nothing was typed into the focused window";
  ASSERT_TRUE(run_ok("xdotool", {"key", "alt+super+d"}));
  ASSERT_TRUE(wait_until([&] { return tray.idle(); }, 30s, kTrayPoll)) << tray.status();
  EXPECT_EQ((*target)->text(), typed) << "nothing more after the stop";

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
    const Status closed = request_window_close(desktop->get()->display(), *shown_window());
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
  auto clicked = tray.click("Quit Vellora");
  if (!clicked) {
    // The program may be gone before the bus carried its answer back.
    EXPECT_THAT(clicked.error().long_form(), HasSubstr("NoReply"));
  }
  auto status = child->wait_for(15s);
  ASSERT_TRUE(status && *status) << "the program did not end";
  EXPECT_TRUE((*status)->success()) << (*status)->describe();
  for (const auto& line : err.lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("PANIK")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("başlatılamadı")));
  }
  (*target)->stop();
  auto left = wait_processes_gone(marker, 15s);
  for (const auto& p : left) ADD_FAILURE() << "left behind: " << p.pid << " " << p.name;
}

}  // namespace
}  // namespace vellora::testing_support
