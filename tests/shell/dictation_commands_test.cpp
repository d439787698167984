// The window's dictation commands with the real service on scripted parts:
// the events, the standard-error lines and the settings each one leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/env.h"
#include "platform/headless/system_tools.h"
#include "shell/commands.h"
#include "shell/permissions.h"
#include "shell/settings.h"
#include "shell/start_inputs.h"
#include "shell_app.h"
#include "support/captures_stderr.h"
#include "support/scoped_env.h"

namespace vellora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::wait_until;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// JSON-encodes the text into the quoted form that event payloads carry, so q("idle") is "\"idle\""
// with its quotes.
std::string q(const char* text) { return json(text).dump(); }

// The members used below, such as app_, call, service, whisper_, loads and statuses, come from the
// ShellApp base. CapturesStderr supplies capture_stderr and captured_stderr.
class DictationCommandsTest : public testing_support::ShellApp, protected testing_support::CapturesStderr {
 protected:


  bool wait_events(const char* name, std::size_t n) {
    // Uses >= so that extra events beyond n do not keep the wait going.
    return wait_until([&] { return app_->payloads(name).size() >= n; });
  }
  bool wait_status(std::vector<std::string> wanted) {
    // Waits until the whole status sequence equals wanted, not just until it contains it.
    return wait_until([&] { return statuses() == wanted; });
  }

  // The events with these names, in order, as "name payload".
  std::vector<std::string> events(std::initializer_list<const char*> names) {
    // Keeps the app's own event order, not the order of names, so interleaving between event kinds
    // is checked.
    std::vector<std::string> out;
    for (const auto& e : app_->events()) {
      for (const char* n : names) {
        if (e.name == n) out.push_back(e.name + " " + e.payload);
      }
    }
    return out;
  }

 private:
};

TEST_F(DictationCommandsTest, StartWithoutASpeechModelReportsItAndStartsNothing) {
  struct Case {
    std::optional<std::string> env_lang;
    json args;
    const char* stored;
  };
  // With no variable and no argument "auto" is stored. With VELLORA_LANG=de and no argument "de"
  // is stored. A null lang with an empty variable stores "". An explicit "fr" wins over the
  // variable's "de".
  for (const Case& c : {Case{std::nullopt, json::object(), "auto"}, Case{"de", json::object(), "de"},
                        Case{"", {{"lang", nullptr}}, ""}, Case{"de", {{"lang", "fr"}}, "fr"}}) {
    SCOPED_TRACE(c.args.dump() + " VELLORA_LANG=" + c.env_lang.value_or("(unset)"));
    ScopedEnv lang("VELLORA_LANG", c.env_lang);
    app_->clear_events();
    ASSERT_TRUE(call("start_dictation", c.args).ok);
    EXPECT_THAT(events({"dictation://status", "dictation://error"}),
                ElementsAre("dictation://status " + q("idle"),
                            "dictation://error " + json(tray::missing_model_error()).dump()));
    EXPECT_EQ(settings::load().lang, c.stored);
    EXPECT_EQ(env::get("VELLORA_LANG"), c.env_lang) << "the variable is not changed";
  }
  // Across all four cases no model load was started and the service never ran.
  ASSERT_TRUE(wait_workers_ended());
  EXPECT_THAT(loads(), IsEmpty());
  EXPECT_FALSE(service().is_running());
}

TEST_F(DictationCommandsTest, StartLoadsOnAWorkerAndStopClearsRunningAtOnce) {
  const fs::path model = install_speech_model();
  // Holding the load keeps the worker in its loading state, so the state between the command's
  // answer and the end of the load can be checked.
  whisper_.hold_loads();
  ASSERT_TRUE(call("start_dictation", {{"lang", "de"}}).ok);
  ASSERT_TRUE(whisper_.wait_loading()) << "the worker loads while the command has answered";
  EXPECT_EQ(call("is_dictating").value(), false) << "not running while the models load";
  EXPECT_THAT(statuses(), ElementsAre(q("loading")));
  whisper_.release_loads();
  ASSERT_TRUE(wait_events("dictation://status", 2));
  EXPECT_THAT(statuses(), ElementsAre(q("loading"), q("recording")));
  EXPECT_EQ(call("is_dictating").value(), true);
  // Each load is recorded as the model path and the language it was given.
  EXPECT_THAT(loads(), ElementsAre(std::pair<std::string, std::string>(model.string(), "de")));
  EXPECT_EQ(settings::load().lang, "de");

  ASSERT_TRUE(call("stop_dictation").ok);
  // Stop clears the running flag before it answers. The "cleared" event follows later from the
  // worker.
  EXPECT_EQ(call("is_dictating").value(), false) << "cleared before the worker runs";
  ASSERT_TRUE(wait_events("dictation://cleared", 1));
  EXPECT_EQ(statuses().back(), q("idle"));
  EXPECT_THAT(app_->payloads("dictation://error"), IsEmpty());
}

TEST_F(DictationCommandsTest, AFailedStartIsPrintedThenIdleThenTheLongError) {
  install_speech_model();
  // Every load fails, so start must print the error, emit idle, and then send the long form of the
  // error.
  whisper_.fail_loads(true);
  capture_stderr();
  ASSERT_TRUE(call("start_dictation").ok);
  ASSERT_TRUE(wait_events("dictation://error", 1));
  const std::string err = captured_stderr();
  const auto errors = app_->payloads("dictation://error");
  ASSERT_EQ(errors.size(), 1u);
  const std::string long_form = json::parse(errors[0]).get<std::string>();
  EXPECT_THAT(long_form, HasSubstr(": ")) << "message and causes";
  // The standard-error line carries the same long form that the event sends.
  EXPECT_THAT(err, HasSubstr("[cmd] başlatma hatası: " + long_form + "\n"));
  EXPECT_THAT(events({"dictation://status", "dictation://error"}),
              ElementsAre("dictation://status " + q("loading"), "dictation://status " + q("idle"),
                          "dictation://error " + errors[0]));
}

TEST_F(DictationCommandsTest, StopWithNothingRunningStillEmptiesTheSlotsAndReports) {
  // warm_all loads the models without starting a session. Stop must still drop them and emit
  // cleared and idle.
  ASSERT_TRUE(service().warm_all("/any/model.bin", "en", std::nullopt));
  ASSERT_TRUE(service().models_resident());
  ASSERT_TRUE(call("stop_dictation").ok);
  ASSERT_TRUE(wait_events("dictation://cleared", 1));
  EXPECT_THAT(statuses(), ElementsAre(q("idle")));
  EXPECT_FALSE(service().models_resident());

  // With keep-resident on, the stop keeps them.
  service().set_keep_models(true);
  ASSERT_TRUE(service().warm_all("/any/model.bin", "en", std::nullopt));
  ASSERT_TRUE(call("stop_dictation").ok);
  ASSERT_TRUE(wait_events("dictation://cleared", 2));
  EXPECT_TRUE(service().models_resident());
}

TEST_F(DictationCommandsTest, KeepModelsOnWarmsUpBetweenLoadingAndIdle) {
  // Nothing selected or installed: the fallback path is tried and fails.
  whisper_.fail_loads(true);
  capture_stderr();
  ASSERT_TRUE(call("set_keep_models", {{"enabled", true}}).ok);
  EXPECT_TRUE(service().keep_models());
  EXPECT_TRUE(settings::load().keep_models);
  ASSERT_TRUE(wait_status({q("loading"), q("idle")}));
  std::string err = captured_stderr();
  EXPECT_THAT(err, HasSubstr("[settings] modeller yüklenemedi: "));
  EXPECT_THAT(loads(), ElementsAre(std::pair<std::string, std::string>("../bench/models/ggml-large-v3-turbo-q5_0.bin",
                                                                       "auto")));
  // A failed warm-up writes only to standard error and sends no error event to the window.
  EXPECT_THAT(app_->payloads("dictation://error"), IsEmpty()) << "a warm-up failure reaches standard error only";

  // With a model it loads and stays.
  whisper_.fail_loads(false);
  install_speech_model("small");
  app_->clear_events();
  capture_stderr();
  ASSERT_TRUE(call("set_keep_models", {{"enabled", true}}).ok);
  ASSERT_TRUE(wait_status({q("loading"), q("idle")}));
  err = captured_stderr();
  EXPECT_THAT(err, HasSubstr("[settings] modeller belleğe alındı\n"));
  EXPECT_TRUE(service().models_resident());

  // Off again: dropped at once, on the calling thread.
  app_->clear_events();
  // Turning the setting off drops the models before the command returns and emits no status
  // events.
  ASSERT_TRUE(call("set_keep_models", {{"enabled", false}}).ok);
  EXPECT_FALSE(service().models_resident());
  EXPECT_FALSE(service().keep_models());
  EXPECT_FALSE(settings::load().keep_models);
  EXPECT_THAT(statuses(), IsEmpty());
}

TEST_F(DictationCommandsTest, KeepModelsOffWhileAModelLoadsLeavesItLoaded) {
  install_speech_model();
  whisper_.hold_loads();
  ASSERT_TRUE(call("set_keep_models", {{"enabled", true}}).ok);
  ASSERT_TRUE(whisper_.wait_loading());
  // Turning the setting off while a load is held does not cancel it. The model is still resident
  // after the load is released.
  ASSERT_TRUE(call("set_keep_models", {{"enabled", false}}).ok);
  whisper_.release_loads();
  ASSERT_TRUE(wait_status({q("loading"), q("idle")}));
  EXPECT_TRUE(service().models_resident());
}

TEST_F(DictationCommandsTest, KeepModelsOnDuringARecordingLeavesTheSessionAndTheTrayAlone) {
  install_speech_model();
  ASSERT_TRUE(call("start_dictation").ok);
  ASSERT_TRUE(wait_status({q("loading"), q("recording")}));
  ASSERT_TRUE(state_flags::RECORDING().load());
  const int loads_before = static_cast<int>(loads().size());

  ASSERT_TRUE(call("set_keep_models", {{"enabled", true}}).ok);
  // Waits so that any warm-up the command wrongly started has time to show up as events or loads
  // before the checks.
  std::this_thread::sleep_for(300ms);
  EXPECT_THAT(statuses(), ElementsAre(q("loading"), q("recording"))) << "no loading/idle in the middle";
  EXPECT_TRUE(state_flags::RECORDING().load());
  EXPECT_EQ(static_cast<int>(loads().size()), loads_before) << "no second engine";

  // The session's own models stay once it stops.
  ASSERT_TRUE(call("stop_dictation").ok);
  ASSERT_TRUE(wait_events("dictation://cleared", 1));
  EXPECT_TRUE(service().models_resident());
}

TEST_F(DictationCommandsTest, SettingsCommandsStoreTheirValueAndSetTheirFlag) {
  ASSERT_TRUE(call("set_speech_lang", {{"lang", "de"}}).ok);
  // set_speech_lang writes the process variable as well as the stored setting, unlike
  // start_dictation, which leaves the variable alone.
  EXPECT_EQ(env::get("VELLORA_LANG"), "de");
  EXPECT_EQ(settings::load().lang, "de");

  ASSERT_TRUE(call("set_inject_enabled", {{"enabled", false}}).ok);
  EXPECT_FALSE(service().inject_enabled());
  EXPECT_FALSE(settings::load().inject_enabled);
  ASSERT_TRUE(call("set_inject_enabled", {{"enabled", true}}).ok);
  EXPECT_TRUE(service().inject_enabled());
  EXPECT_TRUE(settings::load().inject_enabled);

  ASSERT_TRUE(call("set_copy_to_clipboard", {{"enabled", true}}).ok);
  EXPECT_TRUE(settings::load().copy_to_clipboard);
  // Turning on the clipboard copy leaves injection enabled, and none of these commands emits an
  // event.
  EXPECT_TRUE(service().inject_enabled());
  EXPECT_THAT(app_->events(), IsEmpty());
  // The command set the variable for the whole process, so it is removed to keep later tests from
  // inheriting "de".
  env::unset("VELLORA_LANG");
}

TEST_F(DictationCommandsTest, TranscriptCommandsReadReplaceAndClear) {
  EXPECT_EQ(call("get_transcript").text, R"({"finals":[],"stable":"","unstable":""})");
  ASSERT_TRUE(call("set_transcript", {{"text", "bir\n\n  \niki üç\r\n"}}).ok);
  // The text is split on "\n". Empty and all-space lines are dropped, and the "\r" of a CRLF line
  // is kept.
  EXPECT_EQ(call("get_transcript").text, R"({"finals":["bir","iki üç\r"],"stable":"","unstable":""})");
  ASSERT_TRUE(call("clear_transcript").ok);
  EXPECT_EQ(call("get_transcript").value()["finals"], nlohmann::ordered_json::array());
}

TEST_F(DictationCommandsTest, PermissionPanesOpenByIdentifier) {
  // Only the exact id "microphone" opens the microphone pane. Any other id, including "Microphone"
  // and "", opens the accessibility pane.
  for (const char* id : {"microphone", "accessibility", "Microphone", ""}) {
    // Resetting the tool scripts also resets the recorded calls, which is why each case sees
    // exactly one call.
    platform::headless::clear_tool_scripts();
    ASSERT_TRUE(call("open_permission_settings", {{"id", id}}).ok) << id;
    const auto calls = platform::headless::tool_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tool, "open");
    EXPECT_THAT(calls[0].args, ElementsAre(std::string(std::string_view(id) == "microphone"
                                                           ? permissions::kMicrophonePane
                                                           : permissions::kAccessibilityPane)))
        << id;
  }
}

}  // namespace
}  // namespace vellora
