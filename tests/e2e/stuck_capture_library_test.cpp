// The vellora program on a machine without a sound server, where PortAudio
// records, while the capture library does not answer: JACK's metadata
// database left locked by a program that ended inside PortAudio's
// initialisation (for good), or ALSA's PulseAudio plugin waiting on a
// server that took the connection and says nothing (until the test lets it
// go). The tray, the hot-key and the window's page still answer, the
// microphone row says there is no device, a start ends with the open's
// error within its bound, a later start records once the library answers
// again, and the program's end waits for a call in progress, a stuck one
// only for a while. A microphone stopped while a real server stalls closes
// once the server answers again, or is replaced, and reports nothing. The
// program runs with a shared-memory folder of its own
// (tests/support/private_shared_memory), which the lock never leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "audio/library_calls.h"
#include "core/process.h"
#include "e2e/tray_menu.h"
#include "shell/settings.h"
#include "support/desktop_session.h"
#include "support/output_lines.h"
#include "support/process_scan.h"
#include "support/pulse_server.h"
#include "support/run.h"
#include "support/scoped_env.h"
#include "support/selected_model.h"
#include "support/silent_sound_server.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "support/x11_window.h"
#include "support/xvfb_server.h"

namespace vellora::testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

const fs::path kSpeechModel = fs::path(VELLORA_BINARY_DIR) / "models/ggml-test-en.bin";
const std::string kJackLockHolder = std::string(VELLORA_TEST_PROGRAMS_DIR) + "/jack_lock_holder";
// What a start says, on standard error and on the page, while the capture
// library does not answer.
const std::string kNoAnswer =
    "giriş cihazı bulunamadı (mikrofon izinleri?): A backend-specific error has occurred: the capture library did "
    "not answer within 5 s";
// The open waits 5 s for the library; loading the model comes before it.
constexpr auto kStartBound = 8s;
// The quit's own pause, then the wait for a stuck call.
constexpr auto kEndBound = 250ms + audio::library::kEndWait + 1500ms;

struct Running {
  process::Child child;
  OutputLines err;
  std::unique_ptr<TrayMenu> tray;
};

// The state the page shows in the microphone row: "Grant" (no device) or
// "Granted"; none while the rows are not drawn. The row reads its name, its
// reason and its state, a line each.
std::optional<std::string> microphone_row(const std::string& page) {
  std::vector<std::string> lines;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
    if (lines[i] == "Microphone" && lines[i + 1] == "To hear what you dictate") return lines[i + 2];
  }
  return std::nullopt;
}

// A link the test points at one sound server or another, and ALSA's
// configuration, whose PulseAudio devices are given the link's address; in
// force while the link lives.
class ServerLink {
 public:
  const fs::path& dir() const { return dir_.path(); }
  std::string address() const { return "unix:" + (dir() / "server").string(); }

  void point_at(const fs::path& target) const {
    const fs::path next = dir() / "server.next";
    fs::create_symlink(target, next);
    fs::rename(next, dir() / "server");
  }

  void configure_alsa(const std::string& text) {
    const fs::path config = dir() / "asound.conf";
    std::ofstream(config) << text;
    alsa_env_.emplace("ALSA_CONFIG_PATH", config.string());
  }

 private:
  TempDir dir_;
  std::optional<ScopedEnv> alsa_env_;
};

class StuckCaptureLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!run_ok(VELLORA_PRIVATE_SHARED_MEMORY, {"--check"})) {
      GTEST_SKIP() << "no shared-memory folder of the test's own here";
    }
    ASSERT_TRUE(fs::exists(kSpeechModel)) << kSpeechModel;
    auto desktop = DesktopSession::start();
    ASSERT_TRUE(desktop) << desktop.error().long_form();
    desktop_ = std::move(*desktop);
    fs::permissions(runtime_.path(), fs::perms::owner_all);  // the single-instance lock
    home_.emplace();
    for (const char* name : {"VELLORA_LANG", "VELLORA_AUTOSTART", "VELLORA_LLAMA_SERVER", "VELLORA_CORRECTOR",
                             "VELLORA_INJECT", "VELLORA_KEEP_MODELS"}) {
      ::unsetenv(name);
    }
    ASSERT_TRUE(select_speech_model(home_->path(), kSpeechModel));
    EXPECT_TRUE(settings::update([](Settings& s) { s.onboarding_done = true; }).onboarding_done);
  }

  void TearDown() override {
    if (!home_) return;
    auto left = wait_processes_gone("HOME=" + home_->path().string(), 15s);
    for (const auto& p : left) ADD_FAILURE() << "left behind: " << p.pid << " " << p.name;
  }

  // The program in a shared-memory folder of its own; with `lock_jack`,
  // JACK's database there is left locked first.
  std::unique_ptr<Running> launch(bool lock_jack) {
    std::vector<std::string> args{VELLORA_EXE};
    if (lock_jack) args = {"/bin/sh", "-c", "\"$0\" && exec \"$1\"", kJackLockHolder, VELLORA_EXE};
    auto child = spawn_test_child(VELLORA_PRIVATE_SHARED_MEMORY, args,
                                  {.in = process::Stdio::Null, .out = process::Stdio::Null, .err = process::Stdio::Pipe});
    if (!child) {
      ADD_FAILURE() << child.error().long_form();
      return nullptr;
    }
    const int fd = child->stderr_fd();
    auto app = std::unique_ptr<Running>(new Running{std::move(*child), OutputLines(fd), nullptr});
    if (!app->err.wait_for("[hotkey] kayıtlı: Alt+Super+KeyD (⌥⌘D)", 30s)) {
      ADD_FAILURE() << "the program did not set up";
      return nullptr;
    }
    auto bus = bus_name_of_pid(app->child.pid(), kItemPath, 20s);
    if (!bus) {
      ADD_FAILURE() << bus.error().long_form();
      return nullptr;
    }
    app->tray = std::make_unique<TrayMenu>(*bus);
    return app;
  }

  // What the page shows, copied as a user copies it: the window shown on
  // its settings tab (from the tray), everything selected and copied.
  static std::optional<std::string> page_text(const Running& app) {
    auto window = shown_window_titled("Vellora");
    if (!window) {
      if (!app.tray->click("Settings…")) return std::nullopt;
      if (!wait_until([&] { return (window = shown_window_titled("Vellora")).has_value(); }, 20s, 50ms)) {
        return std::nullopt;
      }
    }
    if (!run_ok("xdotool", {"windowfocus", "--sync", std::to_string(*window)})) return std::nullopt;
    if (!run_ok("xdotool", {"key", "--clearmodifiers", "ctrl+a", "ctrl+c"})) return std::nullopt;
    std::optional<std::string> text;
    wait_until(
        [&] {
          auto copied = run_ok("xclip", {"-o", "-selection", "clipboard"});
          if (copied && microphone_row(*copied)) text = *copied;
          return text.has_value();
        },
        5s, 100ms);
    return text;
  }

  static std::optional<std::string> microphone_row_of(const Running& app) {
    auto page = page_text(app);
    return page ? microphone_row(*page) : std::nullopt;
  }

  // Waits for the session's failure line; how long it took from `since`.
  static std::optional<Clock::duration> failed_start(Running& app, Clock::time_point since) {
    auto line = app.err.wait_for("[dictation] oturum hatası: ", 30s);
    if (!line) return std::nullopt;
    EXPECT_EQ(*line, "[dictation] oturum hatası: " + kNoAnswer);
    return Clock::now() - since;
  }

  // A start by the hot-key ends with the open's error within its bound,
  // and the tray is ready again.
  static void expect_hotkey_start_fails_in_time(Running& app) {
    const auto pressed = Clock::now();
    ASSERT_TRUE(run_ok("xdotool", {"key", "alt+super+d"}));
    const auto took = failed_start(app, pressed);
    ASSERT_TRUE(took) << "the start never ended";
    EXPECT_LT(*took, kStartBound);
    EXPECT_TRUE(wait_until([&] { return app.tray->idle(); }, 10s, kTrayPoll)) << app.tray->status();
  }

  static void click(const Running& app, const std::string& label) {
    const Status clicked = app.tray->click(label);
    // The quit may end the program before the bus carried its answer back.
    if (!clicked && label == "Quit Vellora") {
      EXPECT_THAT(clicked.error().long_form(), HasSubstr("NoReply"));
    } else {
      EXPECT_TRUE(clicked) << label << ": " << clicked.error().long_form();
    }
  }

  static void expect_no_panic(Running& app) {
    for (const auto& line : app.err.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("PANIK")));
  }

  std::unique_ptr<DesktopSession> desktop_;
  TempDir runtime_;
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  std::optional<TempHome> home_;
  // No sound server for libpulse, and no JACK server: PortAudio records.
  ScopedEnv pulse_env_{"PULSE_SERVER", "/nonexistent/vellora-no-such-socket"};
  ScopedEnv jack_start_env_{"JACK_NO_START_SERVER", "1"};
  ScopedEnv jack_server_env_{"JACK_DEFAULT_SERVER", "vellora-no-such-server"};
};

TEST_F(StuckCaptureLibraryTest, WithJacksDatabaseLockedEverythingAnswersAStartFailsInTimeAndTheProgramEnds) {
  auto app = launch(true);
  ASSERT_TRUE(app);
  // The page asks for the microphone row from its start on.
  ASSERT_TRUE(wait_until([&] { return app->tray->idle(); }, 20s, kTrayPoll)) << app->tray->status();
  EXPECT_EQ(microphone_row_of(*app), "Grant") << "the microphone row does not say there is no device";

  const auto clicked = Clock::now();
  click(*app, "Start Dictation");
  const auto took = failed_start(*app, clicked);
  ASSERT_TRUE(took) << "the start never ended";
  EXPECT_LT(*took, kStartBound);
  EXPECT_TRUE(wait_until([&] { return app->tray->idle(); }, 10s, kTrayPoll)) << app->tray->status();
  auto page = page_text(*app);
  ASSERT_TRUE(page) << "the page did not answer";
  EXPECT_THAT(*page, HasSubstr(kNoAnswer)) << "the page did not show the error";

  const auto quit = Clock::now();
  click(*app, "Quit Vellora");
  auto status = app->child.wait_for(20s);
  ASSERT_TRUE(status && *status) << "the program did not end";
  EXPECT_TRUE((*status)->success()) << (*status)->describe();
  EXPECT_LT(Clock::now() - quit, kEndBound) << "the stuck call held the end";
  expect_no_panic(*app);
}

TEST_F(StuckCaptureLibraryTest, WhileAServerKeepsTheLibraryWaitingAStartFailsALaterOneRecordsAndTheEndWaitsForTheCall) {
  // A real microphone that only ALSA's PulseAudio plugin reaches, through a
  // link the test points at it or at a server that says nothing.
  PulseServer pulse;
  ServerLink link;
  auto silent = std::make_unique<SilentSoundServer>(link.dir() / "silent");
  ASSERT_TRUE(silent->bound());
  link.point_at(silent->path());
  link.configure_alsa("pcm.!default { type hw card 99 }\npcm.mic { type pulse server \"" + link.address() +
                      "\" }\nctl.mic { type pulse server \"" + link.address() + "\" }\n");

  auto app = launch(false);
  ASSERT_TRUE(app);
  ASSERT_TRUE(silent->connected_within(30s)) << "no enumeration reached the sound server";
  ASSERT_TRUE(wait_until([&] { return app->tray->idle(); }, 20s, kTrayPoll)) << app->tray->status();
  EXPECT_EQ(microphone_row_of(*app), "Grant") << "the microphone row does not say there is no device";

  // The hot-key still starts, and the start ends with the open's error.
  ASSERT_NO_FATAL_FAILURE(expect_hotkey_start_fails_in_time(*app));

  // The library answers again: the row finds the microphone, and a start records.
  link.point_at(pulse.dir() / "runtime" / "native");
  silent->close();
  EXPECT_TRUE(wait_until([&] { return microphone_row_of(*app) == "Granted"; }, 30s, 500ms))
      << "the microphone row never found the device";
  click(*app, "Start Dictation");
  EXPECT_TRUE(wait_until([&] { return app->tray->recording(); }, 60s, kTrayPoll)) << app->tray->status();
  EXPECT_TRUE(app->err.wait_for(" — dinliyorum", 10s)) << "the microphone did not open";
  click(*app, "Stop Dictation");
  ASSERT_TRUE(wait_until([&] { return app->tray->idle(); }, 30s, kTrayPoll)) << app->tray->status();

  // A call still inside the library when the program ends is waited for.
  auto slow = std::make_unique<SilentSoundServer>(link.dir() / "slow");
  ASSERT_TRUE(slow->bound());
  link.point_at(slow->path());
  ASSERT_TRUE(slow->connected_within(30s)) << "no enumeration reached the sound server";
  click(*app, "Quit Vellora");
  std::this_thread::sleep_for(1s);
  auto early = app->child.try_wait();
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early) << "the program ended with a call inside the capture library";
  slow->close();
  const auto returned = Clock::now();
  auto status = app->child.wait_for(20s);
  ASSERT_TRUE(status && *status) << "the program did not end";
  EXPECT_TRUE((*status)->success()) << (*status)->describe();
  EXPECT_LT(Clock::now() - returned, 2s) << "the end did not follow the call's return";
  expect_no_panic(*app);
}

// What the server does after it stalled under a running session.
struct StalledServerRow {
  const char* name;
  bool replaced;  // a new server on the same socket; else the stalled one goes on
};

const StalledServerRow kStalledServerRows[] = {
    {"Continues", false},
    {"IsReplaced", true},
};

class StalledServerTest : public StuckCaptureLibraryTest, public ::testing::WithParamInterface<StalledServerRow> {
 protected:
  // Connections the server has not taken yet: a client waiting on a server
  // that is stopped.
  static int waiting_clients(const fs::path& socket) {
    auto listed = run_ok("ss", {"-x", "-l", "-H", "src", socket.string()});
    if (!listed) return 0;
    std::istringstream in(*listed);
    std::string type, state;
    int waiting = 0;
    in >> type >> state >> waiting;
    return waiting;
  }

  // From line number `from` on.
  static void expect_no_stream_error(Running& app, std::size_t from) {
    const auto lines = app.err.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], ::testing::Not(HasSubstr("[audio] akış hatası")));
    }
  }
};

// PortAudio records from a real PulseAudio server through ALSA's PulseAudio
// plugin; the server stalls while the microphone row's check is inside the
// library waiting on it, and the user stops the session with the hot-key.
TEST_P(StalledServerTest, ASessionStoppedWhileTheServerStallsLeavesNothingOpenOnceItAnswers) {
  auto pulse = std::make_unique<PulseServer>();
  ServerLink link;
  link.point_at(pulse->dir() / "runtime" / "native");
  link.configure_alsa("pcm.!default { type pulse server \"" + link.address() +
                      "\" }\nctl.!default { type pulse server \"" + link.address() + "\" }\n");

  auto app = launch(false);
  ASSERT_TRUE(app);
  ASSERT_TRUE(wait_until([&] { return app->tray->idle(); }, 20s, kTrayPoll)) << app->tray->status();
  ASSERT_TRUE(run_ok("xdotool", {"key", "alt+super+d"}));
  ASSERT_TRUE(app->err.wait_for(" — dinliyorum", 60s)) << "the microphone did not open";
  // The program's record streams on the server it reaches now.
  auto streams = [&] { return pulse->record_streams_of(app->child.pid()); };
  ASSERT_TRUE(wait_until([&] { return streams() == 1; }, 10s, 200ms)) << "the server lists no stream";

  ASSERT_EQ(::kill(pulse->pid(), SIGSTOP), 0);
  ASSERT_TRUE(wait_until([&] { return waiting_clients(pulse->dir() / "runtime" / "native") > 0; }, 10s, 50ms))
      << "the microphone row's check never reached the stalled server";
  const std::size_t stop_from = app->err.lines().size();
  ASSERT_TRUE(run_ok("xdotool", {"key", "alt+super+d"}));
  // The session ends within the library's bound, the server still stalled.
  ASSERT_TRUE(app->err.wait_for("[dictation] oturum kapandı", 15s, stop_from)) << "the session did not end";
  ASSERT_TRUE(wait_until([&] { return app->tray->idle(); }, 5s, kTrayPoll)) << app->tray->status();
  ASSERT_GT(waiting_clients(pulse->dir() / "runtime" / "native"), 0) << "the server took the check's connection";
  const std::size_t idle_from = app->err.lines().size();

  // A start while the stream's close waits fails as on a library that
  // does not answer.
  ASSERT_NO_FATAL_FAILURE(expect_hotkey_start_fails_in_time(*app));

  if (GetParam().replaced) {
    // One server at a time holds its name on the session bus.
    ASSERT_EQ(::kill(pulse->pid(), SIGKILL), 0);
    pulse = std::make_unique<PulseServer>();
    link.point_at(pulse->dir() / "runtime" / "native");
  } else {
    ASSERT_EQ(::kill(pulse->pid(), SIGCONT), 0);
  }
  EXPECT_TRUE(wait_until([&] { return streams() == 0; }, 10s, 200ms))
      << "the server still lists a record stream of the idle program";
  // The check answers again once nothing waits in the library before it.
  EXPECT_TRUE(wait_until([&] { return microphone_row_of(*app) == "Granted"; }, 30s, 500ms))
      << "the microphone row never found the device";

  ASSERT_TRUE(run_ok("xdotool", {"key", "alt+super+d"}));
  EXPECT_TRUE(app->err.wait_for(" — dinliyorum", 30s, idle_from)) << "the next session did not open the microphone";
  EXPECT_TRUE(wait_until([&] { return streams() == 1; }, 10s, 200ms)) << "the next session records nothing";
  ASSERT_TRUE(run_ok("xdotool", {"key", "alt+super+d"}));
  ASSERT_TRUE(wait_until([&] { return app->tray->idle(); }, 30s, kTrayPoll)) << app->tray->status();
  // Neither the stalled stream's end nor the next session is a stream error.
  expect_no_stream_error(*app, idle_from);

  click(*app, "Quit Vellora");
  auto status = app->child.wait_for(20s);
  ASSERT_TRUE(status && *status) << "the program did not end";
  EXPECT_TRUE((*status)->success()) << (*status)->describe();
  expect_no_panic(*app);
}

INSTANTIATE_TEST_SUITE_P(Server, StalledServerTest, ::testing::ValuesIn(kStalledServerRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellora::testing_support
