// The corrector's llama-server belongs to one running vellora: the program
// itself on a private desktop and sound server, with the real llama-server
// and the generated GGUF model, in a network namespace of its own (the
// server's fixed port 8091). Servers are followed by their process ids.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/text.h"
#include "e2e/tray_menu.h"
#include "platform/updater.h"
#include "shell/settings.h"
#include "shell/updater.h"
#include "support/desktop_session.h"
#include "support/files.h"
#include "support/llama_server.h"
#include "support/output_lines.h"
#include "support/process_scan.h"
#include "support/pulse_server.h"
#include "support/run.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/typing_target.h"
#include "support/update_feed.h"
#include "support/wait.h"
#include "support/xvfb_server.h"

namespace vellora::testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const fs::path kSpeechModel = fs::path(VELLORA_BINARY_DIR) / "models/ggml-test-en.bin";
const std::string kPortTakenLine =
    "[corrector] llama-server başlatılamadı: 127.0.0.1:8091 portunu başka bir program kullanıyor — düzeltme KAPALI "
    "çalışılacak";

// Exists and has not ended (a zombie has ended, but is still there).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, name, state;
  return stat >> id >> name >> state && state != "Z" && state != "X";
}

bool exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

std::string joined(const std::vector<std::string>& lines) { return text::join(lines, "\n"); }

std::size_t count_containing(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(lines, [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// A private desktop, sound server, home and run-time folder, with the
// generated speech model and the generated GGUF model installed and selected
// as the corrector, and the built llama-server.
class CorrectorLifetimeTest : public ::testing::Test {
 protected:
  struct Vellora {
    process::Child child;
    OutputLines err;
    std::optional<TrayMenu> tray;
  };

  void SetUp() override {
    ASSERT_TRUE(fs::exists(kSpeechModel)) << kSpeechModel;
    ASSERT_TRUE(fs::exists(llama_server_path())) << llama_server_path();
    // The sound server first: started with a display, it would launch a
    // session bus for itself.
    pulse_.apply_env();
    auto desktop = DesktopSession::start();
    ASSERT_TRUE(desktop) << desktop.error().long_form();
    desktop_ = std::move(*desktop);
    // After the sound server's, which point into its own folder.
    fs::permissions(runtime_.path(), fs::perms::owner_all);
    runtime_env_.emplace("XDG_RUNTIME_DIR", runtime_.path().string());
    home_.emplace();
    for (const char* name :
         {"VELLORA_LANG", "VELLORA_AUTOSTART", "VELLORA_CORRECTOR", "VELLORA_INJECT", "VELLORA_KEEP_MODELS"}) {
      ::unsetenv(name);
    }
    const fs::path models = home_->path() / "Library/Application Support/com.vellorahq.vellora/models";
    fs::create_directories(models);
    fs::copy_file(kSpeechModel, models / "ggml-small-q5_1.bin");
    fs::copy_file(llama_test_model_path(), models / "gemma-4-E2B-it-IQ4_XS.gguf");
  }

  void select_models(bool keep_models) {
    Settings settings;
    settings.stt_model = "small";
    settings.llm_model = "gemma";
    settings.lang = "en";
    settings.keep_models = keep_models;
    ASSERT_TRUE(settings::save(settings));
  }

  // Starts the program and waits until its tray is idle.
  std::unique_ptr<Vellora> launch() {
    auto child = spawn_test_child(
        VELLORA_EXE, {}, {.in = process::Stdio::Null, .out = process::Stdio::Null, .err = process::Stdio::Pipe});
    if (!child) {
      ADD_FAILURE() << child.error().long_form();
      return nullptr;
    }
    const int fd = child->stderr_fd();
    auto app = std::unique_ptr<Vellora>(new Vellora{std::move(*child), OutputLines(fd), std::nullopt});
    if (!app->err.wait_for("[hotkey] kayıtlı:", 30s)) ADD_FAILURE() << "the program did not start";
    auto bus = bus_name_of_pid(app->child.pid(), kItemPath, 20s);
    if (!bus) {
      ADD_FAILURE() << bus.error().long_form();
      return nullptr;
    }
    app->tray.emplace(*bus);
    if (!wait_until([&] { return app->tray->idle(); }, 10s, kTrayPoll)) {
      ADD_FAILURE() << "tray: " << app->tray->status();
      return nullptr;
    }
    return app;
  }

  // The one llama-server the program runs.
  static std::optional<pid_t> server_of(const Vellora& app) {
    auto servers = children_of(app.child.pid(), "llama-server");
    if (servers.size() != 1) return std::nullopt;
    return servers.front();
  }

  // Starts dictation from the tray; the server the program then runs.
  static std::optional<pid_t> start_from_tray(const Vellora& app) {
    click(app, "Start Dictation");
    if (!wait_until([&] { return app.tray->recording(); }, 90s, kTrayPoll)) {
      ADD_FAILURE() << "not recording: " << app.tray->status();
      return std::nullopt;
    }
    auto server = server_of(app);
    if (!server) ADD_FAILURE() << "not one llama-server of the program";
    return server;
  }

  static void click(const Vellora& app, const std::string& label) {
    auto clicked = app.tray->click(label);
    if (clicked) return;
    if (label == "Quit Vellora") {
      // The program may be gone before the bus carried its answer back.
      EXPECT_THAT(clicked.error().long_form(), HasSubstr("NoReply"));
    } else {
      ADD_FAILURE() << label << ": " << clicked.error().long_form();
    }
  }

  // Quits from the tray; the program ends with status 0.
  static void quit(Vellora& app) {
    click(app, "Quit Vellora");
    auto status = app.child.wait_for(20s);
    ASSERT_TRUE(status && *status) << "the program did not end";
    EXPECT_TRUE((*status)->success()) << (*status)->describe();
  }

  std::string log() const { return read_file(home_->path() / "Library/Logs/Vellora/vellora.log"); }

  PulseServer pulse_;
  std::unique_ptr<DesktopSession> desktop_;
  TempDir runtime_;  // the single-instance lock
  std::optional<ScopedEnv> runtime_env_;
  std::optional<TempHome> home_;
  ScopedEnv server_env_{"VELLORA_LLAMA_SERVER", llama_server_path().string()};
};

TEST_F(CorrectorLifetimeTest, QuitFromTheTrayEndsTheServer) {
  struct Case {
    std::string name;
    bool keep_models;
    bool stop_first;  // quit while idle, the models resident
  };
  const Case cases[] = {
      {"during a session", false, false},
      {"idle with the models resident", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    select_models(c.keep_models);
    auto app = launch();
    ASSERT_TRUE(app);
    const auto server = start_from_tray(*app);
    ASSERT_TRUE(server);
    if (c.stop_first) {
      click(*app, "Stop Dictation");
      ASSERT_TRUE(wait_until([&] { return app->tray->idle(); }, 30s, kTrayPoll)) << app->tray->status();
      EXPECT_EQ(server_of(*app), server) << "the resident server was not kept";
    }
    ASSERT_TRUE(running(*server));

    quit(*app);
    // Stopped and reaped by the program itself before it ended.
    EXPECT_TRUE(wait_until([&] { return !exists(*server); }, 2s)) << "llama-server " << *server << " is left";
    const std::string line = fmt::format("[quit] llama-server kapatıldı (pid {})", *server);
    EXPECT_EQ(count_containing(app->err.lines(), line), 1u);
    EXPECT_THAT(log(), HasSubstr(line));
    if (exists(*server)) ::kill(*server, SIGKILL);
  }
}

TEST_F(CorrectorLifetimeTest, TheServerDiesWithAKilledProgram) {
  // As a subreaper this test inherits the program's orphans and sees how
  // the server ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  select_models(false);
  auto app = launch();
  ASSERT_TRUE(app);
  const auto server = start_from_tray(*app);
  ASSERT_TRUE(server);

  ASSERT_TRUE(app->child.kill());
  ASSERT_TRUE(app->child.wait());
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(*server, &status, WNOHANG) == *server; }, 20s, 10ms);
  if (!ended) {
    ::kill(*server, SIGKILL);
    ::waitpid(*server, &status, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(ended) << "llama-server outlived the killed program";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(CorrectorLifetimeTest, AnotherProgramOnThePortGetsNothingAndTheTextIsTypedUncorrected) {
  auto stranger = ForeignListener::start("127.0.0.1", 8091);
  ASSERT_TRUE(stranger) << stranger.error().long_form();
  select_models(false);
  const fs::path sentence = home_->path() / "sentence.wav";
  pulse_.speak("Please write this down for me.", sentence);
  pulse_.keep_monitor_live();
  auto target = TypingTarget::start(desktop_->display());
  ASSERT_TRUE(target) << target.error().long_form();

  auto app = launch();
  ASSERT_TRUE(app);
  ASSERT_TRUE((*target)->focus());
  ASSERT_TRUE(run_ok("xdotool", {"key", "alt+super+d"}));
  ASSERT_TRUE(wait_until([&] { return app->tray->recording(); }, 90s, kTrayPoll)) << app->tray->status();
  EXPECT_EQ(server_of(*app), std::nullopt);
  EXPECT_THAT(children_of(app->child.pid(), "llama-server"), ::testing::IsEmpty());
  // The program's stream is ready once it records, and hears all from there on.
  pulse_.play(sentence);
  const std::string typed = (*target)->wait_for_text(2, 120s);
  ASSERT_TRUE(run_ok("xdotool", {"key", "alt+super+d"}));
  ASSERT_TRUE(wait_until([&] { return app->tray->idle(); }, 30s, kTrayPoll)) << app->tray->status();
  quit(*app);

  EXPECT_THAT(typed, StartsWith(" ")) << "nothing was typed into the focused window";
  EXPECT_THAT(typed, Not(HasSubstr(ForeignListener::kAnswer)));
  EXPECT_EQ((*stranger)->connections(), 0);
  EXPECT_EQ(count_containing(app->err.lines(), kPortTakenLine), 1u);
  EXPECT_THAT(log(), HasSubstr(kPortTakenLine));
  (*target)->stop();
}

// The update's restart: the release offered by a loopback feed, signed with
// a key of the test, is a program that reports what it finds when it starts.
TEST(UpdateRestartTest, TheOldServerIsGoneBeforeTheNewProgramRuns) {
  ASSERT_TRUE(fs::exists(llama_server_path())) << llama_server_path();
  TempDir dir;
  const fs::path program = dir.path() / "bin" / "vellora";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "old program";
  fs::permissions(program, fs::perms::owner_all);
  const fs::path report = dir.path() / "report.txt";
  // The new release says whether the old server is still there, and
  // whether anything still listens on 127.0.0.1:8091 (1F9B).
  const std::string new_program = fmt::format(
      "#!/bin/sh\nexec > '{}'\n"
      "if [ -e /proc/$VELLORA_TEST_OLD_SERVER ]; then echo 'old server: there'; else echo 'old server: gone'; fi\n"
      "if grep -q ':1F9B 00000000:0000 0A' /proc/net/tcp; then echo 'port: taken'; else echo 'port: free'; fi\n",
      report.string());
  const std::string package = make_tar_gz({file_entry("Vellora/vellora", new_program)});

  SigningKey key;
  UpdateServer feed;
  const nlohmann::json release = {
      {"version", "0.4.0"},
      {"platforms",
       {{platform::update_targets()[0],
         {{"url", feed.url("/pkg.tar.gz")}, {"signature", key.signature_base64(package)}}}}}};
  feed.set(std::string(updater::FEED_PATH), UpdateServer::Route::answer(200, release.dump(), "application/json"));
  feed.set("/pkg.tar.gz", UpdateServer::Route::answer(200, package));

  ScopedEnv server_env("VELLORA_LLAMA_SERVER", llama_server_path().string());
  auto fixture = spawn_test_child(
      RESTART_FIXTURE, {feed.base(), key.pubkey_base64(), program.string(), llama_test_model_path().string()},
      {.in = process::Stdio::Null, .out = process::Stdio::Pipe, .err = process::Stdio::Pipe});
  ASSERT_TRUE(fixture) << fixture.error().long_form();
  OutputLines err(fixture->stderr_fd());
  auto line = first_line(*fixture, 60s);
  ASSERT_TRUE(line) << line.error().long_form() << "\n" << joined(err.lines());
  ASSERT_THAT(*line, StartsWith("server "));
  const pid_t server = std::stoi(line->substr(7));

  auto ended = fixture->wait_for(60s);
  ASSERT_TRUE(ended && *ended) << "the restart did not end";
  EXPECT_TRUE((*ended)->success()) << (*ended)->describe() << "\n" << joined(err.lines());
  EXPECT_EQ(read_file(report), "old server: gone\nport: free\n");
  EXPECT_EQ(count_containing(err.lines(), fmt::format("[update] llama-server kapatıldı (pid {})", server)), 1u);
  EXPECT_FALSE(exists(server));
  if (exists(server)) ::kill(server, SIGKILL);
}

}  // namespace
}  // namespace vellora::testing_support
