// What dictation uses after the user chooses or deletes a model while a
// stopped session still finishes, or while a start waits for it: the session
// that follows runs the model chosen last, what stays resident is that model
// (or none), and no engine of a model chosen away from or deleted is left.
// The stopped session's last two decodes each take a while, so that it
// still winds down when the change comes. Changes come as the window sends
// them, starts and stops as the hot-key's.
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/hosts.h"
#include "shell/settings.h"
#include "shell_app.h"
#include "support/captures_stderr.h"
#include "support/dictation_internals.h"
#include "support/file_server.h"
#include "support/wait.h"

namespace vellora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Internals = dictation::ServiceInternals;
using dictation::ModelPaths;
using namespace std::chrono_literals;
using testing_support::wait_until;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string q(const char* text) { return json(text).dump(); }

// What the corrector slot holds: none when it is empty, else the file its
// corrector came from (none for the pass-through one).
using Resident = std::optional<std::optional<fs::path>>;

fs::path file_of(std::string_view id) { return models::file_path(*models::find(id)); }

class ModelChoiceTest : public testing_support::ShellApp, protected testing_support::CapturesStderr {
 protected:
  // Each of the stopped session's last two decodes takes this long.
  static constexpr auto kDecode = 700ms;

  void SetUp() override {
    ShellApp::SetUp();
    whisper_.fail_missing_files(true);
  }

  // Exactly these models are installed.
  static void installed(std::initializer_list<std::string_view> ids) {
    for (const auto& entry : models::CATALOG) fs::remove(models::file_path(entry));
    fs::create_directories(models::models_dir());
    for (auto id : ids) std::ofstream(file_of(id)) << "model";
  }

  // The selection as the settings hold it, with the corrector variable and
  // the tray's model flag, as at launch.
  static void choose(const std::string& stt, const std::string& llm) {
    settings::update([&](Settings& s) {
      s.stt_model = stt;
      s.llm_model = llm;
    });
    models::apply_saved_env();
    models::update_model_ready();
  }

  void press() { ASSERT_TRUE(call("toggle_dictation").ok); }

  // The hot-key's start, and the session it leads to, recording.
  void start_recording() {
    const int opens = scripted_->mic.opens();
    press();
    ASSERT_TRUE(wait_until([&] { return recording_since(opens); }));
  }
  bool recording_since(int opens) {
    return scripted_->mic.opens() > opens && service().is_running() && statuses().back() == q("recording");
  }

  // The hot-key's stop in the middle of speech: the session still decodes
  // its partial, then the utterance the stop cut (the flush).
  void stop_mid_speech() {
    std::promise<void> decoding;
    const int decodes = whisper_.decodes();
    whisper_.after_decode(decodes + 1, [&] {
      decoding.set_value();
      std::this_thread::sleep_for(kDecode);
    });
    whisper_.after_decode(decodes + 2, [] { std::this_thread::sleep_for(kDecode); });
    scripted_->mic.send(testing_support::blocks(16, 0));
    decoding.get_future().wait();
    press();
  }

  // No session runs or winds down, and every worker has ended.
  bool wait_all_ended() {
    return wait_until([&] { return !service().is_busy() && scripted_->mic.live() == 0; }) && wait_workers_ended();
  }
  void stop_and_wait() {
    press();
    ASSERT_TRUE(wait_all_ended());
  }

  // The window's keep-resident switch turned on, and its warm-up of `file`
  // done.
  void keep_models_resident(const fs::path& file) {
    ASSERT_TRUE(call("set_keep_models", {{"enabled", true}}).ok);
    ASSERT_TRUE(wait_until([&] { return Internals::engine_source(service()) == file; }));
    ASSERT_TRUE(wait_workers_ended());
  }

  // The models of the session that records now.
  ModelPaths session_models() { return Internals::session_models(service()).value_or(ModelPaths{"<none>", {}}); }
  std::multiset<std::string> alive() const { return whisper_.alive_files(); }
  static std::multiset<std::string> only(const fs::path& file) { return {file.string()}; }
};

// A speech model or a corrector chosen, or the model in use deleted, while
// a stopped session still finishes and while a start waits for it; with
// models kept resident and without.
TEST_F(ModelChoiceTest, AChangeWhileAStoppedSessionFinishesHoldsForWhatComesAfter) {
  enum class Change { Speech, Corrector, Deletion };
  struct Row {
    const char* what;
    Change change;
    const char* llm_before;
    ModelPaths chosen;
  };
  const Row rows[] = {
      {"another speech model chosen", Change::Speech, "off", {file_of("turbo"), std::nullopt}},
      {"another corrector chosen", Change::Corrector, "gemma", {file_of("small"), std::nullopt}},
      {"the model in use deleted", Change::Deletion, "off", {file_of("turbo"), std::nullopt}},
  };
  for (const Row& row : rows) {
    for (const bool keep : {true, false}) {
      for (const bool start_waits : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", row.what, keep ? "models kept" : "models released",
                                 start_waits ? "a start waiting" : "no start waiting"));
        installed({"small", "turbo", "gemma"});
        choose("small", row.llm_before);
        service().set_keep_models(keep);
        service().drop_models();
        ASSERT_THAT(alive(), IsEmpty());
        const std::optional<fs::path> corrector_before =
            row.llm_before == std::string("gemma") ? std::optional(file_of("gemma")) : std::nullopt;

        start_recording();
        EXPECT_EQ(session_models(), (ModelPaths{file_of("small"), corrector_before}));
        const int opens = scripted_->mic.opens();
        stop_mid_speech();
        if (start_waits) press();  // it waits for the stopped session to end
        switch (row.change) {
          case Change::Speech:
            ASSERT_TRUE(call("select_models", {{"stt", "turbo"}, {"llm", row.llm_before}}).ok);
            break;
          case Change::Corrector:
            ASSERT_TRUE(call("select_models", {{"stt", "small"}, {"llm", "off"}}).ok);
            break;
          case Change::Deletion:
            ASSERT_TRUE(call("delete_model", {{"id", "small"}}).ok);
            break;
        }

        if (start_waits) {
          // The waiting start records with the model chosen last.
          ASSERT_TRUE(wait_until([&] { return recording_since(opens); }));
          ASSERT_TRUE(wait_workers_ended());
          EXPECT_EQ(session_models(), row.chosen);
          EXPECT_EQ(alive(), only(row.chosen.speech));
        } else {
          // Once the stopped session has ended, the chosen model is the one
          // resident (a deletion leaves none), or nothing is.
          ASSERT_TRUE(wait_all_ended());
          const bool loads_chosen = keep && row.change != Change::Deletion;
          EXPECT_EQ(Internals::engine_source(service()), loads_chosen ? std::optional(row.chosen.speech) : std::nullopt);
          EXPECT_EQ(alive(), loads_chosen ? only(row.chosen.speech) : std::multiset<std::string>{});
          if (corrector_before) {
            EXPECT_NE(Internals::corrector_source(service()), Resident(std::in_place, corrector_before));
          }
          // The next session runs the chosen model.
          start_recording();
          EXPECT_EQ(session_models(), row.chosen);
          EXPECT_EQ(alive(), only(row.chosen.speech));
        }
        EXPECT_TRUE(tray::MODEL_READY().load());

        // Its own stop leaves the chosen model resident, or nothing.
        stop_and_wait();
        EXPECT_EQ(Internals::engine_source(service()), keep ? std::optional(row.chosen.speech) : std::nullopt);
        EXPECT_EQ(Internals::corrector_source(service()), keep ? Resident(std::in_place, row.chosen.corrector) : std::nullopt);
        EXPECT_EQ(alive(), keep ? only(row.chosen.speech) : std::multiset<std::string>{});
      }
    }
  }
}

// The settings name a model that is not installed, so the first installed
// one serves. Deleting that one releases it although the settings never
// named it, and the tray's model flag follows what is left: the next start
// runs another model, or fails as a start with no model installed does.
TEST_F(ModelChoiceTest, DeletingTheModelThatServesInPlaceOfTheSelectedOneReleasesIt) {
  struct Row {
    const char* what;
    bool another_left;
  };
  for (const Row& row : {Row{"another model left", true}, Row{"no model left", false}}) {
    SCOPED_TRACE(row.what);
    if (row.another_left) {
      installed({"small", "turbo"});
    } else {
      installed({"small"});
    }
    choose("large", "off");
    keep_models_resident(file_of("small"));

    ASSERT_TRUE(call("delete_model", {{"id", "small"}}).ok);
    ASSERT_TRUE(wait_workers_ended());
    EXPECT_EQ(Internals::engine_source(service()), std::nullopt);
    EXPECT_THAT(alive(), IsEmpty()) << "the deleted model's engine is freed";
    EXPECT_EQ(tray::MODEL_READY().load(), row.another_left);
    const platform::Menu shown = menu();
    EXPECT_EQ(platform::entry_enabled(*platform::find_item(shown, "start")), row.another_left);
    EXPECT_EQ(platform::entry_text(shown.items.front()),
              std::string(row.another_left ? "Ready" : "No speech model installed") + "\tv0.3.0");

    if (row.another_left) {
      start_recording();
      EXPECT_EQ(session_models().speech, file_of("turbo"));
      stop_and_wait();
    } else {
      app_->clear_events();
      capture_stderr();
      press();
      ASSERT_TRUE(wait_until([&] { return statuses() == std::vector{q("loading"), q("idle")}; }));
      ASSERT_TRUE(wait_workers_ended());
      EXPECT_THAT(captured_stderr(), HasSubstr("[hotkey] başlatılamadı: whisper modeli yüklenemedi"));
      EXPECT_FALSE(service().is_running());
      EXPECT_THAT(alive(), IsEmpty());
    }
    ASSERT_TRUE(call("set_keep_models", {{"enabled", false}}).ok);
    ASSERT_TRUE(wait_workers_ended());
  }
}

// A download that finishes becomes the chosen model: the one resident until
// then is released, and the next session runs the new one.
TEST_F(ModelChoiceTest, ADownloadThatBecomesTheChosenModelReleasesTheOneResident) {
  testing_support::FileServer server;
  hosts::override_for_testing(server.base(), server.base());
  const std::string body(4096, 'm');
  const std::string path = "/files/turbo";
  const json entry = json::array({"turbo", std::string(models::find("turbo")->file), body.size(), "", server.url(path)});
  server.serve(path, {.body = body});
  server.serve("/manifest.json",
               {.body = json{{"version", 1}, {"updated", "2026-03-01"}, {"models", json::array({entry})}}.dump()});

  installed({"small"});
  choose("small", "off");
  keep_models_resident(file_of("small"));

  ASSERT_TRUE(call("download_model", {{"id", "turbo"}}).ok);
  ASSERT_TRUE(wait_until([&] { return !app_->payloads("model://ready").empty(); }, 20s));
  ASSERT_TRUE(wait_until([&] { return !models::WORKER().load(); }));
  ASSERT_TRUE(wait_workers_ended());
  EXPECT_EQ(settings::load().stt_model, "turbo");
  EXPECT_NE(Internals::engine_source(service()), file_of("small"));
  EXPECT_THAT(alive(), ::testing::Not(::testing::Contains(file_of("small").string())));
  EXPECT_TRUE(tray::MODEL_READY().load());

  start_recording();
  EXPECT_EQ(session_models().speech, file_of("turbo"));
  EXPECT_EQ(alive(), only(file_of("turbo")));
  stop_and_wait();
  ASSERT_TRUE(call("set_keep_models", {{"enabled", false}}).ok);
  ASSERT_TRUE(wait_workers_ended());
}

}  // namespace
}  // namespace vellora
