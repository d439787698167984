// A headless desktop set up as the application sets itself up: the
// global-shortcut plug-in, the dictation service (with a scripted
// whisper.cpp and microphone) as managed state, the tray with its status
// listener, and the command table. Commands can be called through the
// dispatcher itself, so that their answers are seen as the JSON text the
// page receives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets/dist_assets.h"
#include "dictation_fakes.h"
#include "platform/headless/backend.h"
#include "process_state.h"
#include "platform/accessibility.h"
#include "platform/backend.h"
#include "platform/headless/app.h"
#include "platform/keyboard.h"
#include "platform/pasteboard.h"
#include "platform/system_tools.h"
#include "shell/context.h"
#include "shell/dictation.h"
#include "shell/ipc.h"
#include "shell/models.h"
#include "shell/state_flags.h"
#include "shell/tray.h"
#include "shell/ui_lang.h"
#include "support/process_scan.h"
#include "support/temp_home.h"

namespace vellora::testing_support {

// The dispatcher's answer as the page gets it.
struct RawAnswer {
  bool handled = false;  // the dispatcher knew the command
  bool answered = false;
  bool ok = false;
  std::string text;  // the value's JSON text, or the error as a JSON string

  nlohmann::ordered_json value() const { return nlohmann::ordered_json::parse(text); }
  // The error text of a rejection.
  std::string error() const { return ok ? "<resolved>" : nlohmann::json::parse(text).get<std::string>(); }
};

class ShellApp : public ::testing::Test {
 public:
  static void SetUpTestSuite() { platform::use_backend(platform::headless::backend()); }

 protected:
  void SetUp() override {
    reset_process_state();
    previous_dir_ = std::filesystem::current_path();
    // The models folder is the relative "models" while the data folder is
    // unknown: it lives in this test's home.
    std::filesystem::current_path(home_.path());
    start_app();
  }

  void TearDown() override {
    if (app_) {
      // No session may outlive the test: it decodes with this test's whisper.
      auto& s = service();
      s.request_stop();
      (void)s.stop(handle());
      app_.reset();
    }
    std::filesystem::current_path(previous_dir_);
    reset_process_state();
  }

  void start_app() {
    platform::Builder builder;
    builder.plugin(platform::global_shortcut::init());
    builder.manage(std::make_shared<AppState>(parts()));
    builder.setup([](const platform::AppHandle& app) -> Status {
      if (auto created = tray::create(app); !created) return created;
      tray::follow_events(app);
      return {};
    });
    builder.invoke_handler(invoke_handler);
    auto started = platform::headless::App::start(std::move(builder), generated_context(assets::dist_assets()));
    ASSERT_TRUE(started) << started.error().long_form();
    app_ = std::move(*started);
  }

  // The scripted parts live as long as the service's copies of them:
  // a worker that outlives the test still finds them.
  struct Scripted {
    ScriptedWhisper whisper;
    ScriptedMicrophone mic;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> loads;  // (model, language)
    std::vector<std::filesystem::path> correctors;           // the model of each corrector built
  };

  dictation::Parts parts() {
    return dictation::Parts{
        .load_engine =
            [s = scripted_](const std::filesystem::path& model, std::string_view language) {
              {
                std::lock_guard lock(s->mutex);
                s->loads.emplace_back(model.string(), std::string(language));
              }
              return WhisperEngine::load(model, language, s->whisper);
            },
        .build_corrector = [s = scripted_](const std::optional<std::filesystem::path>& model,
                                           std::string_view) -> Result<AnyCorrector> {
          std::lock_guard lock(s->mutex);
          if (model) s->correctors.push_back(*model);
          return AnyCorrector(AnyCorrector::Passthrough{});
        },
        .open_microphone = scripted_->mic.opener(),
    };
  }

  platform::AppHandle handle() const { return app_->handle(); }
  DictationService& service() const { return handle().state<AppState>().service; }

  // The speech models each load was asked for, with its language.
  std::vector<std::pair<std::string, std::string>> loads() {
    std::lock_guard lock(scripted_->mutex);
    return scripted_->loads;
  }

  // Calls the dispatcher on the event-loop thread, as the page's request
  // arrives, and waits for the answer (asynchronous commands answer later).
  RawAnswer call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    struct Slot {
      std::mutex mutex;
      std::condition_variable cv;
      std::optional<std::pair<bool, std::string>> answer;
    };
    auto slot = std::make_shared<Slot>();
    RawAnswer out;
    {
      platform::Reply reply(command, [slot](bool ok, const std::string& text) {
        std::lock_guard lock(slot->mutex);
        slot->answer.emplace(ok, text);
        slot->cv.notify_all();
      });
      platform::InvokeRequest request{command, std::move(args), "main", reply};
      auto ran = handle().run_on_main_thread([&] { out.handled = invoke_handler(handle(), request); });
      if (!ran) ADD_FAILURE() << ran.error().long_form();
      if (!out.handled) {
        // Nothing may have been answered; dropping the request rejects it.
        std::lock_guard lock(slot->mutex);
        out.answered = slot->answer.has_value();
        return out;
      }
    }
    std::unique_lock lock(slot->mutex);
    out.answered = slot->cv.wait_for(lock, limit, [&] { return slot->answer.has_value(); });
    if (out.answered) {
      out.ok = slot->answer->first;
      out.text = slot->answer->second;
    }
    return out;
  }

  // An (empty) file for the default speech model, so that it counts as
  // installed and resolves.
  static std::filesystem::path install_speech_model(const char* id = "turbo") {
    const auto* entry = models::find(id);
    std::filesystem::create_directories(models::models_dir());
    const auto path = models::file_path(*entry);
    std::ofstream(path) << "model";
    return path;
  }

  std::vector<std::string> statuses() const { return app_->payloads("dictation://status"); }

  // Waits until every worker that a command, the tray, the hot-key or a
  // model selection started has ended, and with it said what it had to.
  static bool wait_workers_ended(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_threads_gone({"start_dictation_worker", "stop_dictation_worker", "tray_start_worker",
                              "tray_stop_worker", "hotkey_start_worker", "hotkey_stop_worker",
                              "keep_models_warm_worker", "model_switch_worker", "model_delete_stop_worker",
                              "model_release_worker"},
                             limit);
  }

  // The current tray menu.
  platform::Menu menu() const {
    auto t = app_->tray("main");
    if (!t || !t->menu) {
      ADD_FAILURE() << "no tray menu";
      return {};
    }
    return *t->menu;
  }

  TempHome home_;
  std::shared_ptr<Scripted> scripted_ = std::make_shared<Scripted>();
  ScriptedWhisper& whisper_ = scripted_->whisper;
  std::unique_ptr<platform::headless::App> app_;

 private:
  std::filesystem::path previous_dir_;
};

}  // namespace vellora::testing_support
