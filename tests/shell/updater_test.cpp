// The update commands: their answers, the progress events and the restart,
// first on a scripted updater (exact pieces), then end to end through the
// Linux updater and a loopback update host.
#include "shell/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/headless/recording_app.h"
#include "platform/headless/updater.h"
#include "platform/linux/updater.h"
#include "shell/hosts.h"
#include "support/files.h"
#include "support/llama_server.h"
#include "support/temp_home.h"
#include "support/update_feed.h"

namespace vellora::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::headless::RecordingApp;
using platform::headless::ScriptedUpdater;
using testing::ElementsAre;
using testing::IsEmpty;

// Collapses a Status into "ok" or its error message, so one string comparison covers both
// outcomes.
std::string error_of(const Status& st) { return st ? "ok" : st.error().message(); }

platform::Update offered(std::string version, std::optional<std::string> notes) {
  platform::Update u;
  u.version = std::move(version);
  u.notes = std::move(notes);
  return u;
}

// The check offers 0.4.0, and the download delivers the given piece sizes. total is the announced
// content length, nullopt when none is announced.
ScriptedUpdater::Script script_offering(std::vector<std::size_t> pieces, std::optional<std::uint64_t> total) {
  ScriptedUpdater::Script s;
  s.check = std::optional<platform::Update>(offered("0.4.0", std::nullopt));
  s.pieces = std::move(pieces);
  s.content_length = total;
  return s;
}

// Parses every recorded progress payload, in the order it was emitted.
std::vector<json> progress(const RecordingApp& app) {
  std::vector<json> out;
  for (const auto& p : app.payloads(PROGRESS_EVENT)) out.push_back(json::parse(p));
  return out;
}

TEST(UpdateCommands, JsonForms) {
  // A missing latest version or notes is serialized as null rather than left out; the keys come
  // out in alphabetical order.
  EXPECT_EQ(to_json(UpdateStatus{false, "0.3.0", std::nullopt, std::nullopt}).dump(),
            R"({"available":false,"current":"0.3.0","latest":null,"notes":null})");
  EXPECT_EQ(to_json(UpdateStatus{true, "0.3.0", "0.4.0", "Yeni: \"hızlı\" mod"}).dump(),
            R"({"available":true,"current":"0.3.0","latest":"0.4.0","notes":"Yeni: \"hızlı\" mod"})");
  // update_info reports the build's version and gives the endpoint as "(build-time)".
  EXPECT_EQ(update_info().dump(), R"j({"endpoint":"(build-time)","version":"0.3.0"})j");
}

TEST(UpdateCommands, CheckReportsWhatTheUpdaterFound) {
  struct Case {
    const char* name;
    Result<std::optional<platform::Update>> check;
    Result<UpdateStatus> expected;
  };
  // A failed check is passed through unchanged as the command's error.
  const Case cases[] = {
      {"nothing newer", std::optional<platform::Update>{}, UpdateStatus{false, "0.3.0", std::nullopt, std::nullopt}},
      {"newer with notes", std::optional<platform::Update>(offered("0.4.0", "Daha hızlı")),
       UpdateStatus{true, "0.3.0", "0.4.0", "Daha hızlı"}},
      {"newer without notes", std::optional<platform::Update>(offered("0.3.1", std::nullopt)),
       UpdateStatus{true, "0.3.0", "0.3.1", std::nullopt}},
      {"check fails", fail("Could not fetch a valid release JSON from the remote"),
       fail("Could not fetch a valid release JSON from the remote")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingApp app;
    ScriptedUpdater::Script script;
    script.check = c.check;
    platform::register_updater(app.handle(), std::make_shared<ScriptedUpdater>(script));
    EXPECT_EQ(check_update(app.handle()), c.expected);
    // Checking alone emits no events.
    EXPECT_THAT(app.events(), IsEmpty());
  }

  // With no updater registered, the check fails with a fixed message.
  RecordingApp without;
  auto status = check_update(without.handle());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "the updater is not available");
}

TEST(UpdateCommands, InstallRejectsWithoutDownloadingWhenNothingIsOffered) {
  struct Case {
    const char* name;
    Result<std::optional<platform::Update>> check;
    std::string error;
  };
  const Case cases[] = {
      {"nothing newer", std::optional<platform::Update>{}, "no_update"},
      {"check fails", fail("Couldn't connect to server"), "Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingApp app;
    // The updater starts with a full offering and is then re-scripted with the case's check. A
    // download would therefore be possible if install did not act on the check result.
    auto scripted = std::make_shared<ScriptedUpdater>(script_offering({10, 10}, 20));
    auto script = script_offering({10, 10}, 20);
    script.check = c.check;
    scripted->set_script(script);
    platform::register_updater(app.handle(), scripted);
    // "no_update" is returned when nothing newer is offered; a failed check's message is returned
    // as it stands.
    EXPECT_EQ(error_of(install_update(app.handle())), c.error);
    EXPECT_FALSE(scripted->finished());
    EXPECT_EQ(scripted->restarts(), 0);
    EXPECT_THAT(app.events(), IsEmpty());
  }
}

TEST(UpdateCommands, ProgressReportsEachNewWholePercentOnce) {
  // 200 one-byte pieces of a 200-byte package.
  RecordingApp app;
  platform::register_updater(app.handle(),
                             std::make_shared<ScriptedUpdater>(script_offering(std::vector<std::size_t>(200, 1), 200)));
  ASSERT_EQ(error_of(install_update(app.handle())), "ok");

  const auto events = progress(app);
  // Each one-byte piece adds half a percent, and percent is downloaded * 100 / total truncated. So
  // 1 byte gives 0%, 3 bytes give 1% and 200 give 100%. Only a piece that reaches a new whole
  // percent reports, which yields 101 events.
  ASSERT_EQ(events.size(), 101u);  // 0 … 100, however small the pieces
  EXPECT_EQ(app.payloads(PROGRESS_EVENT).front(), R"({"downloaded":1,"percent":0,"total":200})");
  EXPECT_EQ(app.payloads(PROGRESS_EVENT).back(), R"({"downloaded":200,"percent":100,"total":200})");
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["percent"], i);
    EXPECT_EQ(events[i]["total"], 200);
    if (i > 0) {
      EXPECT_GT(events[i]["downloaded"], events[i - 1]["downloaded"]);
    }
  }
}

TEST(UpdateCommands, ProgressEdgeCases) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
    std::optional<std::uint64_t> total;
    std::vector<std::string> payloads;
  };
  // With no total or a zero total, percent stays 0 and only the first piece reports. Otherwise 1,
  // 2 and 3 bytes of 10000 are all 0%, while 1003 gives 10%, so two events. Past the announced
  // size the percent keeps rising beyond 100 (120, 125).
  const Case cases[] = {
      {"unknown size: one event, at the first piece",
       {10, 10, 10, 10, 10},
       std::nullopt,
       {R"({"downloaded":10,"percent":0,"total":null})"}},
      {"announced size 0 counts as unknown for the percent", {5, 5}, 0, {R"({"downloaded":5,"percent":0,"total":0})"}},
      {"one piece for the whole package", {1000}, 1000, {R"({"downloaded":1000,"percent":100,"total":1000})"}},
      {"more than announced passes 100",
       {60, 60, 5},
       100,
       {R"({"downloaded":60,"percent":60,"total":100})", R"({"downloaded":120,"percent":120,"total":100})",
        R"({"downloaded":125,"percent":125,"total":100})"}},
      {"pieces within one percent report once",
       {1, 1, 1, 1000},
       10000,
       {R"({"downloaded":1,"percent":0,"total":10000})", R"({"downloaded":1003,"percent":10,"total":10000})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingApp app;
    platform::register_updater(app.handle(), std::make_shared<ScriptedUpdater>(script_offering(c.pieces, c.total)));
    ASSERT_EQ(error_of(install_update(app.handle())), "ok");
    EXPECT_EQ(app.payloads(PROGRESS_EVENT), c.payloads);
  }
}

TEST(UpdateCommands, RestartsOnlyAfterASuccessfulInstall) {
  struct Case {
    const char* name;
    Status install;
    Status restart;
    std::string result;
    int restarts;
  };
  // The restart runs only after a successful install. A failed restart still counts as an attempt,
  // and its message becomes the command's result.
  const Case cases[] = {
      {"installed", {}, {}, "ok", 1},
      {"install failed", fail("The signature verification failed"), {}, "The signature verification failed", 0},
      // A restart that cannot happen is reported rather than lost.
      {"restart failed", {}, fail("could not start /opt/vellora/vellora"), "could not start /opt/vellora/vellora", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingApp app;
    auto script = script_offering({4}, 4);
    script.install = c.install;
    script.restart = c.restart;
    auto scripted = std::make_shared<ScriptedUpdater>(script);
    platform::register_updater(app.handle(), scripted);
    EXPECT_EQ(error_of(install_update(app.handle())), c.result);
    EXPECT_EQ(scripted->restarts(), c.restarts);
  }
}

// The whole road: the maker's host (a loopback server here), the feed path,
// a package signed with a key of the test, the Linux updater installing into
// a folder of the test.
class UpdateCommandsEndToEnd : public ::testing::Test {
 protected:
  // Points both hosts at the loopback server and writes an "old program" executable for the
  // updater to replace.
  void SetUp() override {
    hosts::override_for_testing(server_.base(), server_.base());
    fs::create_directories(app_path_.parent_path());
    std::ofstream(app_path_) << "old program";
    fs::permissions(app_path_, fs::perms::owner_all);
  }

  // Uses the plugin configuration but swaps in the test's key so the test can sign packages.
  // Restarts are recorded instead of run, and plain HTTP without a proxy is enabled because the
  // server is plain HTTP on loopback.
  void register_updater(RecordingApp& app) {
    platform::UpdaterConfig config = plugin_config();
    config.pubkey = key_.pubkey_base64();  // the application's own key stays as configured
    platform::linux::UpdaterOptions options;
    options.executable = app_path_;
    options.restart = [this](const fs::path& program) {
      restarted_.push_back(program);
      return Status{};
    };
    options.use_proxy = false;
    options.plain_http = true;
    platform::register_updater(app.handle(), platform::linux::create_updater(config, options));
  }

  // Serves a feed at FEED_PATH offering the version with notes. Its one platform entry is the
  // first update target, pointing at /pkg.tar.gz with the given signature.
  void publish(const std::string& version, const std::string& signature) {
    json doc = {{"version", version},
                {"notes", "Daha hızlı tanıma"},
                {"platforms",
                 {{platform::update_targets()[0], {{"url", server_.url("/pkg.tar.gz")}, {"signature", signature}}}}}};
    server_.set(std::string(FEED_PATH),
                testing_support::UpdateServer::Route::answer(200, doc.dump(), "application/json"));
  }

  std::string app_content() const { return testing_support::read_file(app_path_); }

  testing_support::SigningKey key_;
  testing_support::UpdateServer server_;
  testing_support::TempDir dir_;
  // Declared after dir_, so the temporary directory exists before this path is built from it.
  fs::path app_path_ = dir_.path() / "vellora";
  std::vector<fs::path> restarted_;
};

TEST_F(UpdateCommandsEndToEnd, TheFeedLiesOnTheMakersHost) {
  EXPECT_THAT(plugin_config().endpoints, ElementsAre(server_.url("/updates/latest.json")));
  EXPECT_EQ(plugin_config().current_version, "0.3.0");
  EXPECT_EQ(plugin_config().pubkey.size(), 152u);
}

TEST_F(UpdateCommandsEndToEnd, NothingNewerOffered) {
  RecordingApp app;
  register_updater(app);
  // An equal version and an older one both count as nothing newer.
  for (const char* version : {"0.3.0", "0.2.0"}) {
    SCOPED_TRACE(version);
    // The signature is never checked here, because nothing is downloaded.
    publish(version, key_.signature_base64("x"));
    EXPECT_EQ(check_update(app.handle()), (UpdateStatus{false, "0.3.0", std::nullopt, std::nullopt}));
    EXPECT_EQ(error_of(install_update(app.handle())), "no_update");
  }
  // The package route is never requested.
  EXPECT_EQ(server_.hits("/pkg.tar.gz"), 0);
  EXPECT_THAT(app.events(), IsEmpty());
}

TEST_F(UpdateCommandsEndToEnd, InstallsAndRestarts) {
  // The archive nests the program one folder deep, and the package is served in 512-byte pieces.
  // After the install, the executable's content must equal the program.
  std::string program(150 * 1024, 'p');
  const std::string package = testing_support::make_tar_gz({testing_support::file_entry("Vellora/vellora", program)});
  publish("0.4.0", key_.signature_base64(package));
  auto route = testing_support::UpdateServer::Route::answer(200, package);
  route.piece = 512;
  server_.set("/pkg.tar.gz", route);

  RecordingApp app;
  register_updater(app);
  EXPECT_EQ(check_update(app.handle()), (UpdateStatus{true, "0.3.0", "0.4.0", "Daha hızlı tanıma"}));
  ASSERT_EQ(error_of(install_update(app.handle())), "ok");

  EXPECT_EQ(app_content(), program);
  EXPECT_THAT(restarted_, ElementsAre(app_path_));
  const auto events = progress(app);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["percent"], 100);
  // Every event carries the package size as its total, and each one reports a strictly higher
  // percent than the last.
  EXPECT_EQ(events.back()["downloaded"], package.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["total"], package.size());
    if (i > 0) {
      EXPECT_GT(events[i]["percent"], events[i - 1]["percent"]);
    }
  }
}

TEST_F(UpdateCommandsEndToEnd, ABadSignatureInstallsNothing) {
  const std::string package = testing_support::make_tar_gz({testing_support::file_entry("vellora", "new program")});
  // The signature covers different bytes than the ones served, so verification fails before
  // anything is installed.
  publish("0.4.0", key_.signature_base64(package + "tampered"));
  server_.set("/pkg.tar.gz", testing_support::UpdateServer::Route::answer(200, package));

  RecordingApp app;
  register_updater(app);
  EXPECT_EQ(error_of(install_update(app.handle())), "The signature verification failed");
  // The old executable stays in place, and no restart is attempted.
  EXPECT_EQ(app_content(), "old program");
  EXPECT_THAT(restarted_, IsEmpty());
}

TEST_F(UpdateCommandsEndToEnd, AnUnreachableFeedRejectsBothCommands) {
  // Points the feed at a free loopback port that nothing listens on, so the connection fails.
  hosts::override_for_testing(fmt::format("http://127.0.0.1:{}", testing_support::free_loopback_port()), "");
  RecordingApp app;
  register_updater(app);
  auto status = check_update(app.handle());
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), testing::Not(IsEmpty()));
  // Install reports the same error as the check and emits no progress.
  EXPECT_EQ(error_of(install_update(app.handle())), status.error().message());
  EXPECT_THAT(app.events(), IsEmpty());
}

}  // namespace
}  // namespace vellora::updater
