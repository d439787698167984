// The download queue against a loopback model host: request order, the
// events, cancellation, the settings after a finished download, and a
// download cut short that resumes on the next request and ends verified.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/env.h"
#include "platform/headless/recording_app.h"
#include "shell/diagnostics.h"
#include "shell/dictation.h"
#include "shell/hosts.h"
#include "shell/models.h"
#include "shell/models_fixture.h"
#include "shell/tray.h"
#include "support/captures_stderr.h"
#include "support/file_server.h"
#include "support/scoped_env.h"

namespace vellora::models {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing_support::FileServer;
using testing_support::read_file;

// Each byte comes from a formula of its position and the id's length, so a body is the same on
// every run and a truncated copy differs visibly. "small" and "turbo" both have five letters, so
// their bodies share one prefix and differ only in length.
std::string bytes_for(std::string_view id, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + id.size() * 7 + i / 97) & 0xFF);
  return out;
}

// The digest is made with the download module's own hasher, so the value written into the manifest
// is the same kind the worker checks after a download.
std::string sha256_hex(std::string_view bytes) {
  download::Sha256 hasher;
  hasher.update(bytes);
  return hasher.hex();
}

// Builds the payload of a queue event: a JSON array of {"id","status"} objects in the given order.
// An empty list dumps as "[]", which is what the tests expect once the queue has drained.
std::string queue_text(std::initializer_list<std::pair<std::string, std::string>> entries) {
  json list = json::array();
  for (const auto& [id, status] : entries) list.push_back({{"id", id}, {"status", status}});
  return list.dump();
}

class QueueTest : public testing_support::ModelsFixture, protected testing_support::CapturesStderr {
 protected:
  QueueTest() {
    // A finished download becomes the chosen model, and the dictation
    // service lets go of what it had resident.
    app.handle().manage(std::make_shared<AppState>());
    // Both hosts point at the loopback server, so the manifest and every model file are fetched
    // from it and nothing leaves the machine.
    hosts::override_for_testing(server.base(), server.base());
    // No manifest until a test publishes a model.
    server.fail("/manifest.json", 404);
  }
  // Releasing held bodies first lets a worker blocked at a hold finish, so wait_idle can succeed.
  // clear_cancel then resets the cancel request, which is global and would otherwise carry into
  // the next test.
  ~QueueTest() override {
    server.release();
    EXPECT_TRUE(wait_idle()) << "the download worker did not finish";
    clear_cancel();
  }

  // Serves a model's file and lists it in the manifest with its size and
  // digest (so the test files stay small).
  void publish(const std::string& id, FileServer::File file, bool with_digest = true) {
    // A manifest entry is an array of id, file name, byte size, digest (empty when with_digest is
    // false) and the file's URL.
    const std::string path = "/files/" + id;
    manifest_[id] = json::array({id, std::string(find(id)->file), file.body.size(),
                                 with_digest ? sha256_hex(file.body) : "", server.url(path)});
    server.serve(path, std::move(file));
    json models = json::array();
    // The manifest is rebuilt from every entry published so far. Publishing an id again replaces
    // only its own entry and keeps the others, which the resume test relies on.
    for (const auto& [_, entry] : manifest_) models.push_back(entry);
    server.serve("/manifest.json", {.body = json{{"version", 1}, {"updated", "2026-03-01"}, {"models", models}}.dump()});
  }

  // Waits until the worker has started `id` and the server holds it.
  // Until the worker runs `id` and has said so in a queue event.
  void wait_running(const std::string& id) {
    // This is the text an event starts with when its first entry is `id` in the downloading state,
    // i.e. the worker has announced it as running.
    const std::string announced = R"([{"id":")" + id + R"(","status":"downloading"})";
    auto said = [&] {
      return std::ranges::any_of(queue_events(), [&](const std::string& list) { return list.starts_with(announced); });
    };
    // Polls in 1 ms sleeps for at most 10000 rounds until the summary names `id` and the
    // announcement has been seen. The assertion afterwards checks only that some download is
    // summarized.
    for (int i = 0; i < 10000 && !(download_summary() && download_summary()->first == id && said()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(download_summary().has_value());
  }

  std::vector<std::string> queue_events() const { return app.payloads("model://queue"); }

  FileServer server;
  platform::headless::RecordingApp app;
  std::map<std::string, json> manifest_;
  // At 200000 and 150000 bytes, every hold and cut offset used below (at most 80000) falls inside
  // the body.
  const std::string small = bytes_for("small", 200000);
  const std::string turbo = bytes_for("turbo", 150000);
};

// An unknown id is refused before anything is queued, so no event is sent at all. A cancel of it
// still publishes the queue, which is empty.
TEST_F(QueueTest, UnknownIdsAreRefusedAndCancelledHarmlessly) {
  auto result = download_model(app.handle(), "tiny");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().long_form(), "bilinmeyen model: tiny");
  EXPECT_THAT(app.events(), IsEmpty());

  cancel_download(app.handle(), "tiny");
  EXPECT_THAT(queue_events(), ElementsAre("[]"));
}

// An installed file short-cuts the queue: ready is sent at once, with no worker, no queue event
// and no request.
TEST_F(QueueTest, AnInstalledModelIsReadyAtOnce) {
  put_model("small");
  ASSERT_TRUE(download_model(app.handle(), "small").has_value());
  EXPECT_THAT(app.payloads("model://ready"), ElementsAre("\"small\""));
  EXPECT_THAT(queue_events(), IsEmpty());
  EXPECT_FALSE(WORKER().load());
  EXPECT_THAT(server.requests(), IsEmpty());
}

TEST_F(QueueTest, RequestsAreFetchedInOrderAndRepeatsChangeNothing) {
  // The hold at byte 50000 keeps "small" running, so "turbo" has to wait behind it.
  publish("small", {.body = small, .hold_at = 50000});
  publish("turbo", {.body = turbo});
  ASSERT_TRUE(download_model(app.handle(), "small").has_value());
  wait_running("small");
  ASSERT_TRUE(download_model(app.handle(), "turbo").has_value());
  // Only waiting entries are counted; the running "small" is not.
  EXPECT_EQ(queued_count(), 1u);

  // Progress of the running download may still arrive meanwhile; a request
  // itself could only send a queue or a ready event.
  auto request_events = [&] { return queue_events().size() + app.payloads("model://ready").size(); };
  // The counts are taken before the repeated requests; the progress events of the running download
  // are left out.
  const std::size_t events_before = request_events();
  ASSERT_TRUE(download_model(app.handle(), "small").has_value());  // running
  ASSERT_TRUE(download_model(app.handle(), "turbo").has_value());  // waiting
  EXPECT_EQ(request_events(), events_before) << "a repeated request sent an event";
  EXPECT_EQ(queued_count(), 1u);

  // Releasing the hold lets "small" finish, after which the worker takes "turbo". The expected
  // event sequence below shows each step of that order.
  server.release();
  ASSERT_TRUE(wait_idle());
  EXPECT_THAT(queue_events(), ElementsAre(queue_text({{"small", "queued"}}),                         //
                                          queue_text({{"small", "downloading"}}),                    //
                                          queue_text({{"small", "downloading"}, {"turbo", "queued"}}),
                                          queue_text({{"turbo", "queued"}}),                         //
                                          queue_text({{"turbo", "downloading"}}),                    //
                                          "[]"));
  EXPECT_THAT(app.payloads("model://ready"), ElementsAre("\"small\"", "\"turbo\""));
  EXPECT_EQ(read_file(file_path(*find("small"))), small);
  EXPECT_EQ(read_file(file_path(*find("turbo"))), turbo);
  // "turbo" finished after "small", so the speech selection ends on "turbo".
  EXPECT_EQ(settings::load().stt_model, "turbo") << "the last finished speech model is selected";
  EXPECT_TRUE(tray::MODEL_READY().load());
  EXPECT_EQ(queued_count(), 0u);
  EXPECT_EQ(download_summary(), std::nullopt);
}

TEST_F(QueueTest, ProgressEventsAndTheSummary) {
  // hold_at 0 delays the whole body until release, and pieces of 20000 bytes give several progress
  // events (200000 / 20000 = 10 pieces).
  publish("small", {.body = small, .hold_at = 0, .piece = 20000});
  EXPECT_EQ(download_summary(), std::nullopt);
  ASSERT_TRUE(download_model(app.handle(), "small").has_value());
  wait_running("small");
  // Nothing has arrived yet: 0 until the first progress event.
  EXPECT_EQ(download_summary(), (std::pair<std::string, std::uint64_t>{"small", 0}));
  server.release();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(download_summary(), std::nullopt);

  const auto progress = app.payloads("model://progress");
  ASSERT_GE(progress.size(), 2u);
  // The last event reports the full size both as downloaded and as total, with percent 100.
  EXPECT_EQ(progress.back(), fmt::format(R"({{"downloaded":{0},"id":"small","percent":100,"total":{0}}})", small.size()));
  std::uint64_t last = 0;
  for (const auto& text : progress) {
    const auto p = json::parse(text);
    EXPECT_EQ(p["total"], small.size());
    // Percent must rise strictly from event to event. The check skips the last event, so that one
    // may repeat the previous percent.
    if (&text != &progress.back()) {
      EXPECT_GT(p["percent"].get<std::uint64_t>(), last);
    }
    last = p["percent"].get<std::uint64_t>();
  }
}

TEST_F(QueueTest, CancellingAWaitingModelRemovesItAndItsPartialFile) {
  publish("small", {.body = small, .hold_at = 1000});
  publish("turbo", {.body = turbo});
  ASSERT_TRUE(download_model(app.handle(), "small").has_value());
  wait_running("small");
  ASSERT_TRUE(download_model(app.handle(), "turbo").has_value());
  // This file name is the partial file of "turbo", standing in for an earlier attempt.
  put("ggml-large-v3-turbo-q5_0.part", 100);

  cancel_download(app.handle(), "turbo");
  EXPECT_EQ(queued_count(), 0u);
  EXPECT_FALSE(fs::exists(partial_of("turbo")));
  // After the cancel, the queue event lists only the running "small".
  EXPECT_EQ(queue_events().back(), queue_text({{"small", "downloading"}}));

  server.release();
  ASSERT_TRUE(wait_idle());
  EXPECT_THAT(app.payloads("model://ready"), ElementsAre("\"small\""));
  EXPECT_THAT(server.requests_for("/files/turbo"), IsEmpty());
}

// The server holds the file and sends nothing more: the cancel request
// still ends the download within about a second.
TEST_F(QueueTest, CancellingTheRunningDownloadStopsItQuietly) {
  publish("small", {.body = small, .hold_at = 50000});
  capture_stderr();
  ASSERT_TRUE(download_model(app.handle(), "small").has_value());
  wait_running("small");
  // Everything before the hold is in: the next read waits.
  for (int i = 0; i < 10000 && !(fs::exists(partial_of("small")) && fs::file_size(partial_of("small")) == 50000); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cancel_download(app.handle(), "small");
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(is_cancelled("small"));
  ASSERT_TRUE(wait_idle());
  // The bound is three seconds, looser than the one second named above, to leave room for
  // scheduling.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(3))
      << "the cancel request waited for data";
  const std::string err = captured_stderr();

  // A cancellation is logged as such and not as a failure, and it sends no error event to the
  // window.
  EXPECT_THAT(err, HasSubstr("[models] indirme iptal edildi: small\n"));
  EXPECT_THAT(err, Not(HasSubstr("indirme hatası")));
  EXPECT_THAT(app.payloads("dictation://error"), IsEmpty());
  EXPECT_THAT(app.payloads("model://ready"), IsEmpty());
  EXPECT_FALSE(fs::exists(partial_of("small")));
  EXPECT_FALSE(installed(*find("small")));
  EXPECT_FALSE(is_cancelled("small")) << "the worker clears the request";
}

// With nothing queued, cancelling still removes the partial file, sends an empty queue and leaves
// no cancel request set.
TEST_F(QueueTest, CancellingAnIdleModelDeletesItsPartialFile) {
  put("ggml-large-v3-q5_0.part", 100);
  cancel_download(app.handle(), "large");
  EXPECT_FALSE(fs::exists(partial_of("large")));
  EXPECT_THAT(queue_events(), ElementsAre("[]"));
  EXPECT_FALSE(is_cancelled("large"));
}

// A cancel request that came after the download's last read stays set; it
// must not stop a later download of the same model.
TEST_F(QueueTest, ALateCancelRequestDoesNotStopTheNextDownload) {
  *CANCEL().lock() = "small";
  // The stale request names "small" before any download starts. The download must still complete
  // and send ready.
  publish("small", {.body = small});
  ASSERT_TRUE(download_model(app.handle(), "small").has_value());
  ASSERT_TRUE(wait_idle());
  EXPECT_THAT(app.payloads("model://ready"), ElementsAre("\"small\""));
}

TEST_F(QueueTest, FinishedDownloadsBecomeTheSelectionAndAreLogged) {
  // Unsetting the corrector variable lets the assertion below see the value the finished download
  // sets.
  testing_support::ScopedEnv corrector("VELLORA_CORRECTOR", std::nullopt);
  settings::update([](Settings& s) {
    s.stt_model = "large";
    s.llm_model = "off";
  });
  publish("small", {.body = small});
  // Without a digest the log line says there was no manifest digest. Both sizes are under a
  // megabyte, so they log as 0 MB.
  publish("gemma", {.body = turbo}, /*with_digest=*/false);
  ASSERT_TRUE(download_model(app.handle(), "gemma").has_value());
  ASSERT_TRUE(download_model(app.handle(), "small").has_value());
  ASSERT_TRUE(wait_idle());

  const Settings s = settings::load();
  EXPECT_EQ(s.llm_model, "gemma");
  EXPECT_EQ(s.stt_model, "small");
  // The path is relative because models::init has not run in this fixture.
  EXPECT_EQ(env::get("VELLORA_CORRECTOR"), "models/gemma-4-E2B-it-IQ4_XS.gguf");
  const auto logs = diagnostics::recent_logs();
  EXPECT_THAT(logs, Contains(HasSubstr("[models] indirildi: models/gemma-4-E2B-it-IQ4_XS.gguf (0 MB, devam: 0 MB, "
                                       "sha256: manifest yok)")));
  EXPECT_THAT(logs, Contains(HasSubstr(
                        "[models] indirildi: models/ggml-small-q5_1.bin (0 MB, devam: 0 MB, sha256: doğrulandı)")));
}

// A body cut short, or a server that stops sending for the stall limit,
// fails the download like a transport error but keeps its partial file;
// the queue goes on with the next model, and the next request of the
// failed one continues the file and ends verified.
TEST_F(QueueTest, AnInterruptedDownloadKeepsItsPartAndResumesVerified) {
  // Plain HTTP and a one-second stall limit let the "stalled" case fail within about a second.
  hosts::override_for_testing(server.base(), server.base(),
                              {.plain_http = true, .stall_limit = std::chrono::seconds(1)});
  struct Case {
    const char* name;
    FileServer::File file;
    std::string reason;
  };
  // Both cases stop the body at byte 80000 of 200000. The expected reasons differ only in how the
  // stop is described.
  const Case cases[] = {
      {"cut short", {.body = small, .cut_after = 80000},
       fmt::format("eksik indirme: 80000/{} bayt (devam ettirilebilir)", small.size())},
      {"stalled", {.body = small, .hold_at = 80000}, "indirme durdu: 1 sn boyunca veri gelmedi (devam ettirilebilir)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file_path(*find("small")));
    fs::remove(file_path(*find("turbo")));
    // A fresh app per row means the payload checks see only this row's events.
    platform::headless::RecordingApp app;  // this row's events only
    app.handle().manage(std::make_shared<AppState>());
    // The earlier request count lets this row's two requests be counted on top of the previous
    // row's.
    const std::size_t earlier_requests = server.requests_for("/files/small").size();
    publish("small", c.file);
    publish("turbo", {.body = turbo});
    capture_stderr();
    ASSERT_TRUE(download_model(app.handle(), "small").has_value());
    ASSERT_TRUE(download_model(app.handle(), "turbo").has_value());
    ASSERT_TRUE(wait_idle());
    const std::string err = captured_stderr();

    EXPECT_THAT(err, HasSubstr(fmt::format("[models] indirme hatası (small): {}\n", c.reason)));
    EXPECT_THAT(app.payloads("dictation://error"),
                ElementsAre(json(fmt::format("Model indirilemedi: {} — internet bağlantınızı kontrol edin", c.reason))
                                .dump()));
    // The partial file keeps exactly the 80000 bytes received before the stop.
    EXPECT_EQ(read_file(partial_of("small")), small.substr(0, 80000));
    EXPECT_THAT(app.payloads("model://ready"), ElementsAre("\"turbo\""));

    publish("small", {.body = small});
    ASSERT_TRUE(download_model(app.handle(), "small").has_value());
    ASSERT_TRUE(wait_idle());
    const auto requests = server.requests_for("/files/small");
    // Two requests: the failed one, then the resumed one, which asks for the range starting at
    // byte 80000.
    ASSERT_EQ(requests.size(), earlier_requests + 2);
    EXPECT_EQ(requests.back().range, "bytes=80000-");
    EXPECT_EQ(read_file(file_path(*find("small"))), small);
    EXPECT_FALSE(fs::exists(partial_of("small")));
  }
  EXPECT_THAT(diagnostics::recent_logs(), Contains(HasSubstr("ggml-small-q5_1.bin (0 MB, devam: 0 MB, sha256: doğrulandı)")));
}

TEST_F(QueueTest, AnyOtherFailureDeletesThePartAndTheNextTryStartsAfresh) {
  publish("small", {.body = small});
  server.fail("/files/small", 500);
  // A 1000-byte partial file makes the first request ask for bytes=1000-. After the 500 error the
  // partial file is deleted, so the second request carries no range.
  put("ggml-small-q5_1.part", 1000);
  ASSERT_TRUE(download_model(app.handle(), "small").has_value());
  ASSERT_TRUE(wait_idle());
  EXPECT_THAT(app.payloads("dictation://error"),
              ElementsAre(json(fmt::format("Model indirilemedi: {}: status code 500 — internet bağlantınızı kontrol edin",
                                           server.url("/files/small")))
                              .dump()));
  EXPECT_FALSE(fs::exists(partial_of("small")));

  publish("small", {.body = small});
  ASSERT_TRUE(download_model(app.handle(), "small").has_value());
  ASSERT_TRUE(wait_idle());
  const auto requests = server.requests_for("/files/small");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].range, "bytes=1000-");
  EXPECT_EQ(requests[1].range, std::nullopt);
  EXPECT_TRUE(installed(*find("small")));
}

// The constructor's 404 for the manifest makes the worker fall back to the catalogue's address,
// which is served here under the loopback base.
TEST_F(QueueTest, WithoutAManifestTheCatalogueAddressIsUsed) {
  // The catalogue's size is far larger than this file, so the download ends
  // incomplete, which is enough to see where it went.
  server.serve("/ggerganov/whisper.cpp/resolve/main/ggml-small-q5_1.bin", {.body = small});
  ASSERT_TRUE(download_model(app.handle(), "small").has_value());
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(server.requests_for("/ggerganov/whisper.cpp/resolve/main/ggml-small-q5_1.bin").size(), 1u);
  // The catalogue expects 190085487 bytes and only 200000 arrive, so the download ends with a
  // short-body error.
  EXPECT_THAT(app.payloads("dictation://error"),
              ElementsAre(HasSubstr(fmt::format("eksik indirme: {}/190085487 bayt", small.size()))));
}

}  // namespace
}  // namespace vellora::models
