// The vellora program as a person meets it, for the end-to-end tests: a
// private sound server (its sink's monitor kept live) and desktop (Xvfb and
// a session bus), a fresh home with a generated speech model installed and
// selected and no corrector, a focused terminal to type into, and the
// program started, its hot-key registered and its tray idle.
//
//   auto app = ProgramOnDesktop::start(kSpeechModel);
//   ASSERT_TRUE(app);
//   press_hotkey();
//   wait_until([&] { return app->tray->recording(); }, 60s, kTrayPoll);
//   app->pulse.play(wav);
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"
#include "e2e/tray_menu.h"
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

namespace vellora::testing_support {

// The hot-key, pressed and released as a person does.
inline void press_hotkey() { ASSERT_TRUE(run_ok("xdotool", {"key", "alt+super+d"})); }

class ProgramOnDesktop {
 public:
  // `launcher` comes before the program on its command line (taskset, say);
  // `prepare` changes the home (its folder given) before the program starts.
  // A failure is reported to the test, and the answer is then null.
  static std::unique_ptr<ProgramOnDesktop> start(
      const std::filesystem::path& speech_model, const std::vector<std::string>& launcher = {},
      const std::function<void(const std::filesystem::path& home)>& prepare = {}) {
    using namespace std::chrono_literals;
    std::unique_ptr<ProgramOnDesktop> p(new ProgramOnDesktop);
    p->pulse.apply_env();
    p->pulse.keep_monitor_live();
    auto desktop = DesktopSession::start();
    if (!desktop) return failed(desktop.error().long_form());
    p->desktop = std::move(*desktop);
    std::filesystem::permissions(p->runtime.path(), std::filesystem::perms::owner_all);
    p->runtime_env.emplace("XDG_RUNTIME_DIR", p->runtime.path().string());
    p->home.emplace();
    for (const char* name : {"VELLORA_LANG", "VELLORA_AUTOSTART", "VELLORA_LLAMA_SERVER", "VELLORA_CORRECTOR",
                             "VELLORA_INJECT", "VELLORA_KEEP_MODELS"}) {
      ::unsetenv(name);
    }
    if (auto selected = select_speech_model(p->home->path(), speech_model); !selected) {
      return failed(selected.error().long_form());
    }
    if (prepare) prepare(p->home->path());

    auto target = TypingTarget::start(p->desktop->display());
    if (!target) return failed(target.error().long_form());
    p->target = std::move(*target);
    if (!p->target->focus()) return failed("the terminal does not take the focus");

    std::vector<std::string> command = launcher;
    command.push_back(VELLORA_EXE);
    auto child = spawn_test_child(command.front(), {command.begin() + 1, command.end()},
                                  {.in = process::Stdio::Null, .out = process::Stdio::Null, .err = process::Stdio::Pipe});
    if (!child) return failed(child.error().long_form());
    p->child.emplace(std::move(*child));
    p->err.emplace(p->child->stderr_fd());
    if (!p->err->wait_for("[hotkey] kayıtlı: Alt+Super+KeyD (⌥⌘D)", 30s)) return failed("the program did not set up");
    auto bus = bus_name_of_pid(p->child->pid(), kItemPath, 20s);
    if (!bus) return failed(bus.error().long_form());
    p->tray.emplace(*bus);
    if (!wait_until([&] { return p->tray->idle(); }, 10s, kTrayPoll)) return failed("the tray is not idle");
    return p;
  }

  ~ProgramOnDesktop() {
    if (child) stop_child(*child, std::chrono::seconds(10));
    if (target) target->stop();
    if (home) {
      for (const auto& p : wait_processes_gone("HOME=" + home->path().string(), std::chrono::seconds(15))) {
        ADD_FAILURE() << "left behind: " << p.pid << " " << p.name;
      }
    }
  }
  ProgramOnDesktop(const ProgramOnDesktop&) = delete;
  ProgramOnDesktop& operator=(const ProgramOnDesktop&) = delete;

  // The tray's quit, and the program's end with status 0.
  void quit() {
    using namespace std::chrono_literals;
    auto clicked = tray->click("Quit Vellora");
    if (!clicked) {
      // The program may be gone before the bus carried its answer back.
      EXPECT_THAT(clicked.error().long_form(), ::testing::HasSubstr("NoReply"));
    }
    auto status = child->wait_for(15s);
    ASSERT_TRUE(status && *status) << "the program did not end";
    EXPECT_TRUE((*status)->success()) << (*status)->describe();
    for (const auto& line : err->lines()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("PANIK")));
  }

  // Destroyed in reverse: the program, the terminal, the home, the desktop,
  // and the sound server last.
  PulseServer pulse;
  std::unique_ptr<DesktopSession> desktop;
  TempDir runtime;  // the single-instance lock
  std::optional<ScopedEnv> runtime_env;
  std::optional<TempHome> home;
  std::unique_ptr<TypingTarget> target;
  std::optional<process::Child> child;
  std::optional<OutputLines> err;
  std::optional<TrayMenu> tray;

 private:
  ProgramOnDesktop() = default;

  static std::unique_ptr<ProgramOnDesktop> failed(const std::string& why) {
    ADD_FAILURE() << why;
    return nullptr;
  }
};

}  // namespace vellora::testing_support
