// What the start-up and window tests share: the whole application as
// start-up assembles it, on the headless desktop, in a home folder of its
// own; standard error collected in a file that can be read at any time;
// and the process-wide values put back as they are at launch.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assets/dist_assets.h"
#include "platform/backend.h"
#include "platform/headless/app.h"
#include "platform/headless/backend.h"
#include "platform/system_tools.h"
#include "shell/context.h"
#include "shell/dictation.h"
#include "shell/main.h"
#include "shell/models.h"
#include "shell/settings.h"
#include "shell/state_flags.h"
#include "shell/tray.h"
#include "process_state.h"
#include "shell/ui_lang.h"
#include "shell/window.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace vellora::testing_support {

// Standard error goes to a file while the object lives; text() reads what
// has been written so far.
class StderrFile {
 public:
  StderrFile() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    // What was caught is shown again, so a failing test still tells it.
    std::fputs(text().c_str(), stderr);
  }
  StderrFile(const StderrFile&) = delete;
  StderrFile& operator=(const StderrFile&) = delete;

  std::string text() const {
    std::fflush(stderr);
    return read_file(path());
  }
  // Waits up to `limit` for `needle` to appear.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::filesystem::path path() const { return dir_.path() / "stderr.txt"; }
  TempDir dir_;
  int saved_ = -1;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One home folder for the whole test program.
class AppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    platform::use_backend(platform::headless::backend());
    home_ = std::make_unique<TempHome>();
  }
  void TearDown() override { home_.reset(); }
  static const std::filesystem::path& home() { return home_->path(); }

 private:
  static inline std::unique_ptr<TempHome> home_;
};

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    app_.reset();
    reset();
  }

  static void reset() {
    reset_process_state();
    std::error_code ec;
    std::filesystem::remove_all(AppEnvironment::home() / "Library", ec);
  }

  static std::filesystem::path settings_file() { return settings::settings_path(); }
  static void store(const std::string& json_text) { write_text(settings_file(), json_text); }
  // A valid settings file: the keys every file must have, and these.
  static void store_with(const nlohmann::json& fields) {
    nlohmann::json record = {{"keep_models", false}, {"inject_enabled", true}, {"lang", "auto"}};
    record.update(fields);
    store(record.dump());
  }

  // Starts the application as start-up assembles it; setup has run when it
  // returns.
  platform::headless::App* start() {
    state_ = std::make_shared<AppState>();
    auto app = platform::headless::App::start(make_builder(state_), generated_context(assets::dist_assets()));
    if (!app) {
      ADD_FAILURE() << app.error().long_form();
      return nullptr;
    }
    app_ = std::move(*app);
    return app_.get();
  }

  DictationService& service() { return state_->service; }

  std::shared_ptr<AppState> state_;
  std::unique_ptr<platform::headless::App> app_;
};

}  // namespace vellora::testing_support
