// The vellora program itself on a private desktop (Xvfb and a session bus),
// a private PulseAudio server and a fresh home, with a generated whisper
// model installed as the selected speech model and no corrector, driven as a
// person drives it: the hot-key pressed with xdotool, speech played into
// the microphone, the text typed into a focused terminal. For the benchmarks
// that need the real program; each exits when the desktop cannot be set up.
//
//   auto program = DesktopProgram::start(DesktopProgram::program_path(argc, argv), model);
//   auto line = program->press_hotkey_and_wait("dinliyorum", 60s);
//   program->pulse().play(wav);
//   long kib = program->resident_kib();
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "core/process.h"
#include "support/desktop_session.h"
#include "support/output_lines.h"
#include "support/process_scan.h"
#include "support/pulse_server.h"
#include "support/scoped_env.h"
#include "support/selected_model.h"
#include "support/temp_home.h"
#include "support/typing_target.h"
#include "support/xvfb_server.h"

namespace vellora::bench {

class DesktopProgram {
 public:
  // The build's program, or the one given with --program PATH (another
  // build, to compare).
  static std::filesystem::path program_path(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
      if (std::string_view(argv[i]) == "--program") return argv[i + 1];
    }
    return std::filesystem::path(VELLORA_BINARY_DIR) / "vellora";
  }

  static std::unique_ptr<DesktopProgram> start(const std::filesystem::path& program,
                                               const std::filesystem::path& speech_model) {
    namespace fs = std::filesystem;
    using namespace testing_support;
    if (!fs::exists(program)) die(program.string() + " is missing: build the project first");
    std::unique_ptr<DesktopProgram> p(new DesktopProgram);
    // The sound server first: started with a display, it would launch a
    // session bus for itself.
    p->pulse_ = std::make_unique<PulseServer>();
    p->pulse_->apply_env();
    auto desktop = DesktopSession::start();
    if (!desktop) die(fmt::format("no private desktop: {:#}", desktop.error()));
    p->desktop_ = std::move(*desktop);
    p->runtime_ = std::make_unique<TempDir>();  // the single-instance lock
    fs::permissions(p->runtime_->path(), fs::perms::owner_all);
    p->runtime_env_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", p->runtime_->path().string());
    p->home_ = std::make_unique<TempHome>();
    for (const char* name : {"VELLORA_LANG", "VELLORA_AUTOSTART", "VELLORA_LLAMA_SERVER", "VELLORA_CORRECTOR",
                             "VELLORA_INJECT", "VELLORA_KEEP_MODELS"}) {
      ::unsetenv(name);
    }
    if (auto selected = select_speech_model(p->home_->path(), speech_model); !selected) {
      die(fmt::format("{:#}", selected.error()));
    }

    auto target = TypingTarget::start(p->desktop_->display());
    if (!target) die(fmt::format("no window to type into: {:#}", target.error()));
    p->target_ = std::move(*target);
    if (!p->target_->focus()) die("the typing window does not take the focus");

    auto child = spawn_test_child(program.string(), {},
                                  {.in = process::Stdio::Null, .out = process::Stdio::Null, .err = process::Stdio::Pipe});
    if (!child) die(fmt::format("cannot start {}: {:#}", program.string(), child.error()));
    p->child_.emplace(std::move(*child));
    p->err_ = std::make_unique<OutputLines>(p->child_->stderr_fd());
    if (!p->wait_line("[hotkey] kayıtlı", std::chrono::seconds(60))) die("the program did not register its hot-key");
    return p;
  }

  ~DesktopProgram() {
    if (child_) testing_support::stop_child(*child_, std::chrono::seconds(10));
    if (home_) testing_support::wait_processes_gone("HOME=" + home_->path().string(), std::chrono::seconds(15));
    if (target_) target_->stop();
  }

  testing_support::PulseServer& pulse() { return *pulse_; }
  testing_support::TypingTarget& target() { return *target_; }
  const std::filesystem::path& home() const { return home_->path(); }
  pid_t pid() const { return child_->pid(); }
  long resident_kib() const { return testing_support::resident_kib(child_->pid()); }

  // The first standard-error line containing `needle` among those not yet
  // passed by an earlier wait; none when it has not come within `limit`.
  std::optional<std::string> wait_line(std::string_view needle, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const auto lines = err_->lines();
      for (; seen_ < lines.size(); ++seen_) {
        if (lines[seen_].find(needle) != std::string::npos) return lines[seen_++];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

  // The standard-error lines that came since the last wait or look, without
  // waiting.
  std::vector<std::string> new_lines() {
    const auto lines = err_->lines();
    std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, lines.size())),
                                   lines.end());
    seen_ = lines.size();
    return fresh;
  }

  // The hot-key, pressed and released as a person does.
  void press_hotkey() {
    auto pressed = testing_support::run_x_tool(desktop_->display(), "xdotool", {"key", "alt+super+d"});
    if (!pressed || !pressed->status.success()) die("xdotool could not press the hot-key");
  }

  // A session: the hot-key, then the microphone open and recording.
  void start_dictation() {
    // The terminal keeps the focus for what the session types.
    if (!target_->focus()) die("the typing window does not take the focus");
    press_hotkey();
    if (!wait_line("dinliyorum", std::chrono::seconds(60))) die("dictation did not start");
  }
  // The hot-key again; back when the session has ended and, without
  // keep-resident, the models are released.
  void stop_dictation() {
    press_hotkey();
    if (!wait_line("[dictation] modeller bellekten bırakıldı", std::chrono::seconds(600))) die("dictation did not stop");
  }

  [[noreturn]] static void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
  }

 private:
  DesktopProgram() = default;

  // Destroyed in reverse: the program, the window, the home, the desktop,
  // and the sound server last.
  std::unique_ptr<testing_support::PulseServer> pulse_;
  std::unique_ptr<testing_support::DesktopSession> desktop_;
  std::unique_ptr<testing_support::TempDir> runtime_;
  std::unique_ptr<testing_support::ScopedEnv> runtime_env_;
  std::unique_ptr<testing_support::TempHome> home_;
  std::unique_ptr<testing_support::TypingTarget> target_;
  std::optional<process::Child> child_;
  std::unique_ptr<testing_support::OutputLines> err_;
  std::size_t seen_ = 0;
};

}  // namespace vellora::bench
