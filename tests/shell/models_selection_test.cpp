// Choosing and deleting models: the settings, VELLORA_CORRECTOR, the tray's
// model flag, the events, and the resident models released and (when kept
// resident) loaded again. The service loads the generated test model
// whatever path it is given, and records what it was asked for.
#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/env.h"
#include "platform/headless/recording_app.h"
#include "shell/dictation.h"
#include "shell/models.h"
#include "shell/models_fixture.h"
#include "shell/tray.h"
#include "support/captures_stderr.h"
#include "support/dictation_internals.h"
#include "support/scoped_env.h"

namespace vellora::models {
namespace {

using Internals = dictation::ServiceInternals;
namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing_support::ScopedEnv;

// Every engine load below ends up loading this generated model, whatever path the service asked
// for, so selections work without downloaded files.
const fs::path kTestModel = fs::path(VELLORA_BINARY_DIR) / "models" / "ggml-test-multi.bin";

// What the service was asked to load.
struct Loads {
  // Guards the three fields below, because the load hooks run on the service's switch worker while
  // the test thread reads the records.
  std::mutex mutex;
  // One (model path, language) pair per engine request, appended before the fail check so failed
  // attempts are recorded too.
  std::vector<std::pair<fs::path, std::string>> engines;
  // One pair per corrector request; the path is empty when the service asked for no corrector
  // model.
  std::vector<std::pair<std::optional<fs::path>, std::string>> correctors;
  // When true, each engine request is recorded and then answered with an error instead of a load.
  bool fail = false;
};

class SelectionTest : public testing_support::ModelsFixture, protected testing_support::CapturesStderr {
 protected:
  // The hooks copy the shared_ptr, so Loads stays alive as long as the service keeps the hooks,
  // even past this fixture's member.
  SelectionTest() {
    dictation::Parts parts;
    parts.load_engine = [loads = loads](const fs::path& model, std::string_view language) -> Result<WhisperEngine> {
      {
        std::lock_guard lock(loads->mutex);
        loads->engines.emplace_back(model, std::string(language));
        if (loads->fail) return fail(Error("whisper modeli yüklenemedi").caused_by("scripted"));
      }
      // The lock is released before the real load, so a slow load does not block the test thread
      // reading the records.
      return WhisperEngine::load(kTestModel, language);
    };
    parts.build_corrector = [loads = loads](const std::optional<fs::path>& model,
                                            std::string_view language) -> Result<AnyCorrector> {
      std::lock_guard lock(loads->mutex);
      loads->correctors.emplace_back(model, std::string(language));
      // A passthrough corrector, so selecting a language model never loads one.
      return AnyCorrector(AnyCorrector::Passthrough{});
    };
    // Must come before any call to service(), which looks the state up by its type.
    app.handle().manage(std::make_shared<AppState>(std::move(parts)));
    // Reset so a value left by an earlier test cannot satisfy the readiness checks.
    tray::MODEL_READY().store(false);
  }
  // Waits for every selection event the test asked for, so a switch worker still running cannot
  // touch members as they are destroyed; a timeout is ignored here.
  ~SelectionTest() override { (void)wait_for("model://selection", expected_selections_); }

  DictationService& service() { return app.handle().state<AppState>().service; }

  // Waits until `count` events of that name were sent (the switch worker
  // runs on its own thread).
  bool wait_for(std::string_view name, std::size_t count) {
    // Polls every 2 ms for at most 20 s and returns false on timeout, leaving the failure to the
    // caller.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (app.payloads(name).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  void select(const std::string& stt, const std::string& llm) {
    select_models(app.handle(), stt, llm);
    // Events accumulate over a test, so the count is cumulative: the second select in a test waits
    // for 2 selection events, not 1.
    ++expected_selections_;
    // ASSERT inside a helper only leaves the helper; the test body goes on after a timeout.
    ASSERT_TRUE(wait_for("model://selection", expected_selections_));
  }

  // The events other than the progress of downloads, as "name payload".
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : app.events()) out.push_back(e.name + " " + e.payload);
    return out;
  }

  // Reads the stored settings afresh on each call, so it sees what select_models wrote.
  static Settings stored() { return settings::load(); }

  platform::headless::RecordingApp app;
  std::shared_ptr<Loads> loads = std::make_shared<Loads>();
  ScopedEnv corrector_{"VELLORA_CORRECTOR", std::nullopt};
  // Fixes the language at "de", which is why reloads below record "de" rather than the "en" given
  // to warm_all.
  ScopedEnv lang_{"VELLORA_LANG", "de"};
  std::size_t expected_selections_ = 0;
};

// Without keep_models the selection only releases: one idle status and then the selection event,
// with no loading status.
TEST_F(SelectionTest, SavesBothIdsAsGivenAndReleasesTheModels) {
  put_model("small");
  put_model("gemma");
  ASSERT_TRUE(service().warm_all(kTestModel, "en", std::nullopt).has_value());
  ASSERT_TRUE(service().models_resident());

  select("small", "gemma");
  EXPECT_EQ(stored().stt_model, "small");
  EXPECT_EQ(stored().llm_model, "gemma");
  // The path is relative because no app folder is set, as ModelsTest.PathsAreRelativeBeforeInit
  // shows.
  EXPECT_EQ(env::get("VELLORA_CORRECTOR"), "models/gemma-4-E2B-it-IQ4_XS.gguf");
  EXPECT_FALSE(service().models_resident());
  EXPECT_THAT(events(), ElementsAre("dictation://status \"idle\"", "model://selection \"\""));
  EXPECT_TRUE(tray::MODEL_READY().load());

  // Anything is accepted; an id that names nothing makes nothing ready.
  select("nothing", "unknown");
  EXPECT_EQ(stored().stt_model, "nothing");
  EXPECT_EQ(stored().llm_model, "unknown");
  // An unknown language model id unsets the variable rather than keeping the earlier gemma path.
  EXPECT_EQ(env::get("VELLORA_CORRECTOR"), std::nullopt);
  EXPECT_FALSE(model_info().ready);
  EXPECT_TRUE(tray::MODEL_READY().load()) << "small is still installed and resolves";
}

// With keep_models the worker releases, reports loading, reloads and reports idle, and only then
// sends the selection event.
TEST_F(SelectionTest, KeptResidentModelsAreLoadedAgain) {
  service().set_keep_models(true);
  put_model("turbo");
  put_model("gemma");
  select("turbo", "gemma");
  EXPECT_THAT(events(), ElementsAre("dictation://status \"idle\"", "dictation://status \"loading\"",
                                    "dictation://status \"idle\"", "model://selection \"\""));
  EXPECT_TRUE(service().models_resident());
  // The records are written on the worker; the selection event has already been seen, so both
  // lists are complete.
  std::lock_guard lock(loads->mutex);
  EXPECT_THAT(loads->engines, ElementsAre(std::pair{file_path(*find("turbo")), std::string("de")}));
  EXPECT_THAT(loads->correctors,
              ElementsAre(std::pair{std::optional{file_path(*find("gemma"))}, std::string("de")}));
}

TEST_F(SelectionTest, AFailedReloadIsReportedAndNothingStaysLoading) {
  service().set_keep_models(true);
  loads->fail = true;
  put_model("small");
  capture_stderr();
  select("small", "off");
  const std::string err = captured_stderr();
  // The log line wraps the long form of the load error; the same text is sent as the error event
  // between loading and idle.
  EXPECT_THAT(err, HasSubstr("[models] yeni model yüklenemedi: whisper modeli yüklenemedi: scripted\n"));
  EXPECT_THAT(events(), ElementsAre("dictation://status \"idle\"", "dictation://status \"loading\"",
                                    "dictation://error \"whisper modeli yüklenemedi: scripted\"",
                                    "dictation://status \"idle\"", "model://selection \"\""));
}

// Nothing is installed, so no speech model resolves: loading is still reported, but no engine is
// requested and the tray flag stays false.
TEST_F(SelectionTest, WithoutASpeechModelNothingIsLoaded) {
  service().set_keep_models(true);
  select("small", "off");
  EXPECT_THAT(loads->engines, IsEmpty());
  EXPECT_FALSE(tray::MODEL_READY().load());
  EXPECT_THAT(events(), ElementsAre("dictation://status \"idle\"", "dictation://status \"loading\"",
                                    "dictation://status \"idle\"", "model://selection \"\""));
}

// Forcing the flag through Internals makes stop clear it and send cleared before the selection's
// own events.
TEST_F(SelectionTest, ARunningSessionIsStoppedFirst) {
  // `running` without a session thread: stop still clears it and says so.
  Internals::running(service()).store(true);
  select("small", "off");
  EXPECT_FALSE(service().is_running());
  EXPECT_THAT(events(), ElementsAre("dictation://status \"idle\"", "dictation://cleared \"\"",
                                    "dictation://status \"idle\"", "model://selection \"\""));
}

// ---- deletion ----

TEST_F(SelectionTest, DeletingAnUnknownIdFails) {
  // Ids are matched exactly, so a capital letter fails, and nothing is sent.
  auto result = delete_model(app.handle(), "Small");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().long_form(), "bilinmeyen model: Small");
  EXPECT_THAT(events(), IsEmpty());
}

TEST_F(SelectionTest, DeletingAModelThatIsNotSelectedRemovesOnlyItsFile) {
  put_model("large");
  put_model("turbo");
  ASSERT_TRUE(service().warm_all(kTestModel, "en", std::nullopt).has_value());
  const Settings before = stored();
  capture_stderr();
  ASSERT_TRUE(delete_model(app.handle(), "large").has_value());
  // The log names the removed file by its relative path.
  EXPECT_THAT(captured_stderr(), HasSubstr("[models] silindi: models/ggml-large-v3-q5_0.bin\n"));
  EXPECT_FALSE(installed(*find("large")));
  EXPECT_TRUE(installed(*find("turbo")));
  // An unselected model leaves the settings untouched and the resident models loaded; one idle
  // status is sent.
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(service().models_resident()) << "models not in use stay loaded";
  EXPECT_THAT(events(), ElementsAre("dictation://status \"idle\""));

  // Already gone: success without the line.
  capture_stderr();
  // Deleting a file that is already absent still succeeds, without the log line.
  ASSERT_TRUE(delete_model(app.handle(), "large").has_value());
  EXPECT_THAT(captured_stderr(), Not(HasSubstr("silindi")));
}

TEST_F(SelectionTest, DeletingAModelNotInUseDuringASessionLeavesItRecording) {
  put_model("large");
  // With turbo selected, large is not what a start would load, so the running session is left
  // alone and nothing is sent.
  put_model("turbo");  // the selected one: large is not what a start loads
  Internals::running(service()).store(true);
  ASSERT_TRUE(delete_model(app.handle(), "large").has_value());
  EXPECT_FALSE(installed(*find("large")));
  EXPECT_TRUE(service().is_running());
  EXPECT_THAT(events(), IsEmpty()) << "the tray would say Ready while the session records";
}

TEST_F(SelectionTest, DeletingTheSelectedModelsClearsTheSelection) {
  put_model("turbo");
  put_model("small");
  put_model("gemma");
  settings::update([](Settings& s) {
    s.stt_model = "turbo";
    s.llm_model = "gemma";
  });
  // Sets the corrector variable from the stored selection, as a selection would, before the models
  // are made resident.
  apply_env(stored());
  ASSERT_TRUE(service().warm_all(kTestModel, "en", std::nullopt).has_value());

  // Deleting the selected speech model empties stt_model and releases the resident models;
  // readiness drops, but the tray stays ready because small still resolves.
  ASSERT_TRUE(delete_model(app.handle(), "turbo").has_value());
  EXPECT_EQ(stored().stt_model, "");
  EXPECT_EQ(stored().llm_model, "gemma");
  EXPECT_FALSE(service().models_resident());
  EXPECT_FALSE(model_info().ready);
  EXPECT_EQ(resolve_model(), file_path(*find("small"))) << "falls back on the first installed speech model";
  EXPECT_TRUE(tray::MODEL_READY().load());

  // Deleting the selected language model sets it to "off" and unsets the variable; each deletion
  // sends one idle status and no selection event.
  ASSERT_TRUE(delete_model(app.handle(), "gemma").has_value());
  EXPECT_EQ(stored().llm_model, "off");
  EXPECT_EQ(env::get("VELLORA_CORRECTOR"), std::nullopt);
  EXPECT_THAT(events(), ElementsAre("dictation://status \"idle\"", "dictation://status \"idle\""));
}

TEST_F(SelectionTest, DeletingDuringASessionStopsItOnAWorker) {
  put_model("turbo");
  Internals::running(service()).store(true);
  // The file goes at once; the session is stopped on a worker, so the test waits for the cleared
  // event before checking.
  ASSERT_TRUE(delete_model(app.handle(), "turbo").has_value());
  EXPECT_FALSE(installed(*find("turbo"))) << "removed at once";
  ASSERT_TRUE(wait_for("dictation://cleared", 1)) << "the session was not stopped";
  EXPECT_FALSE(service().is_running());
  EXPECT_FALSE(tray::MODEL_READY().load());
}

TEST_F(SelectionTest, DeletingEverythingKeepsOtherFiles) {
  put_model("small");
  put_model("gemma");
  put("ggml-large-v3-q5_0.part", 5);
  put("notes.txt", 3);
  put("upper.BIN", 3);
  fs::create_directories(models_dir() / "folder.bin");
  // The stale variable and true tray flag show that delete_all resets both.
  env::set("VELLORA_CORRECTOR", "stale");
  tray::MODEL_READY().store(true);

  // Catalogue files and the .part download go; other extensions, the upper-case .BIN and a folder
  // named .bin stay. With nothing resident, only a selection event is sent.
  ASSERT_TRUE(delete_all_models(app.handle()).has_value());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(models_dir())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("folder.bin", "notes.txt", "upper.BIN"));
  EXPECT_EQ(stored().stt_model, "");
  EXPECT_EQ(stored().llm_model, "off");
  EXPECT_EQ(env::get("VELLORA_CORRECTOR"), std::nullopt);
  EXPECT_FALSE(tray::MODEL_READY().load());
  EXPECT_THAT(events(), ElementsAre("model://selection \"\""));
}

}  // namespace
}  // namespace vellora::models
