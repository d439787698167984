// The manifest lookup and the resumable, verified download against a
// loopback server that serves files with and without Range support, cuts
// bodies short, answers error statuses and redirects.
#include "shell/download.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/hosts.h"
#include "support/file_server.h"
#include "support/files.h"
#include "support/llama_server.h"
#include "support/temp_home.h"

namespace vellora::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::FileServer;
using testing_support::read_file;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  return bytes;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.hex();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ---- the manifest ----

TEST(PartialPath, ReplacesTheExtension) {
  const std::pair<fs::path, fs::path> cases[] = {
      {"models/ggml-large-v3-q5_0.bin", "models/ggml-large-v3-q5_0.part"},
      {"/a/gemma-4-E2B-it-IQ4_XS.gguf", "/a/gemma-4-E2B-it-IQ4_XS.part"},
      {"noext", "noext.part"},
  };
  for (const auto& [dest, partial] : cases) EXPECT_EQ(partial_path(dest), partial) << dest;
}

TEST(ParseManifest, ObjectAndArrayForms) {
  // The one value all three texts must parse to; the second entry, with size 0 and an empty
  // sha256, shows that both are accepted as plain values and not treated as missing.
  const Manifest expected{3, "2026-01-01", {{"turbo", "t.bin", 10, "AB", "https://x/t"}, {"gemma", "g.gguf", 0, "", "u"}}};
  // Three encodings of one manifest. The first is a keyed object with entry keys in any order. The
  // second is a positional array of version, updated and models. The third mixes array and object
  // entries and adds unknown keys whose nested values are skipped.
  const std::string forms[] = {
      R"({"version":3,"updated":"2026-01-01","models":[
           {"id":"turbo","file":"t.bin","size":10,"sha256":"AB","url":"https://x/t"},
           {"url":"u","sha256":"","size":0,"file":"g.gguf","id":"gemma"}]})",
      R"([3,"2026-01-01",[["turbo","t.bin",10,"AB","https://x/t"],["gemma","g.gguf",0,"","u"]]])",
      // Mixed, with unknown keys (of any JSON value) skipped.
      R"({"extra":{"deep":[1,{"a":null}]},"models":[["turbo","t.bin",10,"AB","https://x/t"],
           {"id":"gemma","file":"g.gguf","size":0,"sha256":"","url":"u","note":"x"}],
          "updated":"2026-01-01","version":3})",
  };
  // ASSERT ends the test at the first form that fails to parse, so the dereference below never
  // reads an empty optional.
  for (const auto& text : forms) {
    auto manifest = parse_manifest(text);
    ASSERT_TRUE(manifest.has_value()) << text;
    EXPECT_EQ(*manifest, expected) << text;
  }
}

TEST(ParseManifest, RefusesEveryFlaw) {
  // A valid entry; each case below breaks exactly one thing in it or around it.
  const std::string entry = R"({"id":"turbo","file":"t.bin","size":10,"sha256":"","url":"u"})";
  // Wraps an entry list in an otherwise valid manifest, so that a case's flaw lies only in its
  // entries.
  auto with_models = [](std::string models) {
    return R"({"version":1,"updated":"d","models":[)" + models + "]}";
  };
  // Each case must give nullopt: the parser rejects and never repairs. That covers bytes after a
  // NUL, duplicate keys, a size that is text, negative, fractional or above 2^64-1, a version
  // above 2^32-1, null where text is needed, and arrays of the wrong length.
  const std::pair<std::string, std::string> cases[] = {
      {"not JSON", "{"},
      {"trailing text", with_models(entry) + " x"},
      {"a NUL byte after the manifest", with_models(entry) + std::string(1, '\0')},
      {"a NUL byte and text after the manifest", with_models(entry) + std::string(1, '\0') + R"({"x":1})"},
      {"a scalar", "42"},
      {"missing version", R"({"updated":"d","models":[]})"},
      {"missing entry key", with_models(R"({"id":"turbo","file":"t.bin","size":10,"url":"u"})")},
      {"duplicate top key", R"({"version":1,"version":1,"updated":"d","models":[]})"},
      {"duplicate entry key", with_models(R"({"id":"a","id":"turbo","file":"t","size":1,"sha256":"","url":"u"})")},
      {"size as text", with_models(R"({"id":"turbo","file":"t","size":"10","sha256":"","url":"u"})")},
      {"negative size", with_models(R"({"id":"turbo","file":"t","size":-1,"sha256":"","url":"u"})")},
      {"fractional size", with_models(R"({"id":"turbo","file":"t","size":1.5,"sha256":"","url":"u"})")},
      {"size beyond 64 bits", with_models(R"({"id":"turbo","file":"t","size":18446744073709551616,"sha256":"","url":"u"})")},
      {"version beyond 32 bits", R"({"version":4294967296,"updated":"d","models":[]})"},
      {"null text", with_models(R"({"id":"turbo","file":null,"size":1,"sha256":"","url":"u"})")},
      {"models not a list", R"({"version":1,"updated":"d","models":{}})"},
      {"entry array too short", with_models(R"(["turbo","t",1,""])")},
      {"entry array too long", with_models(R"(["turbo","t",1,"","u",0])")},
      {"manifest array too long", R"([1,"d",[],0])"},
      {"one bad entry spoils all", with_models(entry + R"(,{"id":"small"})")},
  };
  // Streaming the case name shows which flaw was wrongly accepted.
  for (const auto& [what, text] : cases) EXPECT_EQ(parse_manifest(text), std::nullopt) << what;
}

// Before each test both host addresses point at the loopback FileServer, so resolve fetches
// /manifest.json from it.
class ResolveTest : public testing::Test {
 protected:
  void SetUp() override { hosts::override_for_testing(server.base(), server.base()); }

  // resolve takes the id, a fallback URL and a fallback size; when no usable entry is found the
  // tests expect an entry built from those two, with an empty file name and digest.
  ManifestEntry resolve_turbo() { return resolve("turbo", "https://fallback/t.bin", 574041195); }
  // What resolve_turbo must return whenever the manifest cannot be used.
  const ManifestEntry fallback{"turbo", "", 574041195, "", "https://fallback/t.bin"};

  FileServer server;
};

TEST_F(ResolveTest, FindsTheFirstEntryWithExactlyThisId) {
  // The first entry differs only in case and the third repeats the id after the wanted one.
  // Matching is case-sensitive and the earliest exact match wins, so size 42 and the mirror URL
  // are expected.
  server.serve("/manifest.json", {.body = R"({"version":1,"updated":"d","models":[
      {"id":"Turbo","file":"x","size":1,"sha256":"","url":"wrong-case"},
      {"id":"turbo","file":"t.bin","size":42,"sha256":"ABCD","url":"http://mirror/t.bin"},
      {"id":"turbo","file":"t2.bin","size":43,"sha256":"","url":"second"}]})"});
  EXPECT_EQ(resolve_turbo(), (ManifestEntry{"turbo", "t.bin", 42, "ABCD", "http://mirror/t.bin"}));
  // Fetched anew every time: nothing is cached.
  resolve_turbo();
  // Two requests after two calls show that the second call fetched the manifest again.
  EXPECT_EQ(server.requests_for("/manifest.json").size(), 2u);
}

TEST_F(ResolveTest, SizeZeroIsPassedOnForTheCallerToReplace) {
  // A manifest size of 0 comes back as 0, not as the fallback 574041195; replacing it is up to the
  // caller.
  server.serve("/manifest.json",
               {.body = R"({"version":1,"updated":"d","models":[["turbo","t.bin",0,"","http://m/t"]]})"});
  EXPECT_EQ(resolve_turbo().size, 0u);
}

TEST_F(ResolveTest, FollowsRedirects) {
  // The manifest path answers with a redirect; resolve must follow it to read the entry at the new
  // path.
  server.redirect("/manifest.json", "/v2/manifest.json");
  server.serve("/v2/manifest.json",
               {.body = R"({"version":2,"updated":"d","models":[["turbo","t.bin",7,"","http://m/t"]]})"});
  EXPECT_EQ(resolve_turbo().url, "http://m/t");
}

TEST_F(ResolveTest, FallsBackWithoutAUsableManifest) {
  // Each case sets the response for /manifest.json, and resolve is then asked again. Failure
  // statuses, parse errors, a missing id, bad encoding and a truncated body must all end in the
  // same fallback entry.
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"404", [&] { server.fail("/manifest.json", 404); }},
      {"500", [&] { server.fail("/manifest.json", 500); }},
      {"invalid JSON", [&] { server.serve("/manifest.json", {.body = "{\"version\":"}); }},
      {"missing key", [&] { server.serve("/manifest.json", {.body = R"({"version":1,"models":[]})"}); }},
      {"no entry for the id",
       [&] {
         server.serve("/manifest.json",
                      {.body = R"({"version":1,"updated":"d","models":[["small","s.bin",1,"","u"]]})"});
       }},
      {"not UTF-8",
       [&] {
         // A 0xff byte inside the updated string makes the body invalid UTF-8, so even a matching
         // turbo entry is refused.
         server.serve("/manifest.json",
                      {.body = "{\"version\":1,\"updated\":\"\xff\",\"models\":[[\"turbo\",\"t\",1,\"\",\"u\"]]}"});
       }},
      {"body cut short",
       [&] {
         const std::string body = R"({"version":1,"updated":"d","models":[["turbo","t.bin",7,"","u"]]})";
         // cut_after = size - 3 drops the closing "]]}", leaving a body that no longer parses.
         server.serve("/manifest.json", {.body = body, .cut_after = body.size() - 3});
       }},
  };
  // arrange replaces the server's answer, then the same call must again give the fallback; the
  // case name marks the failing one.
  for (const auto& [what, arrange] : cases) {
    arrange();
    EXPECT_EQ(resolve_turbo(), fallback) << what;
  }
}

// Plain http:// is the tests' own allowance: with the real hosts' rules the
// loopback manifest is never asked for.
TEST_F(ResolveTest, OnlyHttpsWithoutTheTestsAllowance) {
  server.serve("/manifest.json",
               {.body = R"({"version":1,"updated":"d","models":[["turbo","t.bin",7,"","https://m/t"]]})"});
  hosts::override_for_testing(server.base(), server.base(), {.plain_http = false});
  EXPECT_EQ(resolve_turbo(), fallback);
  EXPECT_THAT(server.requests(), testing::IsEmpty());
}

TEST(Resolve, FallsBackWhenTheHostIsUnreachable) {
  // Nothing listens on this free port, so the manifest fetch cannot connect, and resolve returns
  // the fallback built only from its own arguments.
  const auto port = testing_support::free_loopback_port();
  hosts::override_for_testing(fmt::format("http://127.0.0.1:{}", port), "http://127.0.0.1:1");
  EXPECT_EQ(resolve("gemma", "u", 5), (ManifestEntry{"gemma", "", 5, "", "u"}));
}

// ---- the download ----

class DownloadTest : public testing::Test {
 protected:
  void SetUp() override { hosts::override_for_testing(server.base(), server.base()); }

  // One progress callback's (downloaded, total) pair. Defaulted equality lets a recorded sequence
  // be compared as a whole, as ElementsAre does below.
  struct Call {
    std::uint64_t downloaded;
    std::uint64_t total;
    bool operator==(const Call&) const = default;
  };

  fs::path dest() const { return dir.path() / "ggml-small-q5_1.bin"; }
  // The partial path swaps .bin for .part, as partial_path does.
  fs::path partial() const { return dir.path() / "ggml-small-q5_1.part"; }

  // Clears calls, then downloads with a progress callback that records each call and a cancel test
  // that counts its calls. The test reports cancel once the count exceeds cancel_after and never
  // cancels while cancel_after is unset.
  std::expected<DownloadOutcome, Failure> run(const std::string& path, std::uint64_t expected_size,
                                              const std::string& digest = "") {
    calls.clear();
    return download_with_resume(
        server.url(path), dest(), expected_size, digest,
        [this](std::uint64_t d, std::uint64_t t) { calls.push_back({d, t}); },
        [this] {
          ++cancel_tests;
          // For example, with cancel_after = 2, tests 1 and 2 return false and test 3 returns
          // true, so cancel_tests ends at 3.
          return cancel_after && cancel_tests > *cancel_after;
        });
  }

  // The percents of the progress calls rise strictly, the last call is
  // (total, total), and there is at most one call per percent plus one.
  void expect_sound_progress(std::uint64_t total) {
    // ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (Call{total, total}));
    std::uint64_t last = 0;
    // The last call was checked above. Each earlier call's integer percent must exceed the one
    // before, starting above 0; for a 300000-byte total, 3000 bytes give 1 %.
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
      const auto pct = calls[i].downloaded * 100 / calls[i].total;
      EXPECT_GT(pct, last);
      last = pct;
    }
    // Strictly rising percents from 1 to 100 leave room for at most 100 calls before the last,
    // hence 101 in all.
    EXPECT_LE(calls.size(), 101u);
  }

  testing_support::TempDir dir;
  FileServer server;
  // A seeded 300000-byte body, large enough for many reads and every percent step.
  const std::string body = random_bytes(300000, 1);
  std::vector<Call> calls;
  // Incremented by each cancel test in run, and read after a run to count how often the download
  // asked.
  int cancel_tests = 0;
  // Unset means never cancel; a value n cancels at test n + 1.
  std::optional<int> cancel_after;
};

// No partial file exists, so no Range header is sent. The empty digest gives NoDigest,
// resumed_from is 0, and the .part file is gone once the destination is written.
TEST_F(DownloadTest, FreshDownloadWithoutRange) {
  server.serve("/f", {.body = body});
  auto outcome = run("/f", body.size());
  ASSERT_TRUE(outcome.has_value()) << fmt::format("{:#}", outcome.error().error);
  EXPECT_EQ(*outcome, (DownloadOutcome{body.size(), 0, Verification::NoDigest}));
  EXPECT_EQ(read_file(dest()), body);
  EXPECT_FALSE(fs::exists(partial()));
  ASSERT_EQ(server.requests_for("/f").size(), 1u);
  EXPECT_EQ(server.requests_for("/f")[0].range, std::nullopt);
  expect_sound_progress(body.size());
}

TEST_F(DownloadTest, ResumesAPartialFileWithARangeRequest) {
  server.serve("/f", {.body = body});
  // Plants the first 1000 real bytes, so the request asks for bytes=1000- and the outcome reports
  // resumed_from 1000. Verified shows that the digest of the joined file matches the whole body.
  write_file(partial(), body.substr(0, 1000));
  auto outcome = run("/f", body.size(), sha256_hex(body));
  ASSERT_TRUE(outcome.has_value()) << fmt::format("{:#}", outcome.error().error);
  EXPECT_EQ(*outcome, (DownloadOutcome{body.size(), 1000, Verification::Verified}));
  EXPECT_EQ(server.requests_for("/f")[0].range, "bytes=1000-");
  EXPECT_EQ(read_file(dest()), body);
}

TEST_F(DownloadTest, StartsAfreshWhenTheServerIgnoresTheRange) {
  // With ranges off, the server sends the whole body despite the Range header. The 1000 planted
  // junk bytes must be dropped and writing must start over, or the result would not match the
  // digest.
  server.serve("/f", {.body = body, .ranges = false});
  write_file(partial(), std::string(1000, 'x'));  // not even the right bytes
  auto outcome = run("/f", body.size(), sha256_hex(body));
  ASSERT_TRUE(outcome.has_value()) << fmt::format("{:#}", outcome.error().error);
  EXPECT_EQ(outcome->resumed_from, 0u);
  EXPECT_EQ(server.requests_for("/f")[0].range, "bytes=1000-");
  EXPECT_EQ(read_file(dest()), body);
}

TEST_F(DownloadTest, DiscardsAPartialFileLongerThanTheExpectedSize) {
  server.serve("/f", {.body = body});
  // A partial file one byte longer than expected is thrown away before the request, so no Range
  // header is sent.
  write_file(partial(), std::string(body.size() + 1, 'x'));
  auto outcome = run("/f", body.size());
  ASSERT_TRUE(outcome.has_value()) << fmt::format("{:#}", outcome.error().error);
  EXPECT_EQ(outcome->resumed_from, 0u);
  EXPECT_EQ(server.requests_for("/f")[0].range, std::nullopt);
  EXPECT_EQ(read_file(dest()), body);
}

TEST_F(DownloadTest, AWholePartialFileIsStillAskedForItsEnd) {
  server.serve("/f", {.body = body});
  // A partial file of exactly the expected size still gets a request for bytes=300000-. The server
  // answers 416, which fails with kind Other, and the partial file is left as it was.
  write_file(partial(), body);
  auto outcome = run("/f", body.size());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(server.requests_for("/f")[0].range, fmt::format("bytes={}-", body.size()));
  EXPECT_EQ(outcome.error().error.long_form(), server.url("/f") + ": status code 416");
  EXPECT_EQ(outcome.error().kind, FailureKind::Other);
  EXPECT_EQ(read_file(partial()), body) << "the partial file stays";
}

// A body cut short, or a connection that goes silent for the stall limit (a
// dropped network, a dead proxy), ends the download with its own error; the
// bytes so far stay in the partial file and the next attempt continues it.
TEST_F(DownloadTest, AnInterruptedTransferKeepsItsPartAndResumesNextTime) {
  // A 1 s stall limit bounds how long a silent connection is waited on, keeping the stalled case
  // short.
  hosts::override_for_testing(server.base(), server.base(), {.plain_http = true, .stall_limit = 1s});
  struct Case {
    const char* name;
    FileServer::File file;
    FailureKind kind;
    std::string error;
    std::chrono::seconds waits_at_least;
  };
  // Both cases deliver 120000 bytes; one then closes the body early, the other keeps the
  // connection open and silent. Only the silent one must wait at least the 1 s limit.
  const Case cases[] = {
      {"cut short", {.body = body, .cut_after = 120000}, FailureKind::Incomplete,
       fmt::format("eksik indirme: 120000/{} bayt (devam ettirilebilir)", body.size()), 0s},
      {"stalled", {.body = body, .hold_at = 120000}, FailureKind::Stalled,
       "indirme durdu: 1 sn boyunca veri gelmedi (devam ettirilebilir)", 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case ended with the whole file at dest; removing it makes each case start with
    // neither file.
    fs::remove(dest());
    // Requests pile up on the shared server across cases; counting them first lets the check below
    // expect exactly two more.
    const std::size_t earlier_requests = server.requests_for("/f").size();
    server.serve("/f", c.file);
    const auto start = std::chrono::steady_clock::now();
    auto first = run("/f", body.size());
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind, c.kind);
    // Each kind has its own message; the cut case's message shows bytes received over bytes
    // expected.
    EXPECT_EQ(first.error().error.long_form(), c.error);
    EXPECT_GE(waited, c.waits_at_least);
    EXPECT_LT(waited, 10s);
    // The bytes received before the interruption stay as the partial file, and no destination is
    // created.
    EXPECT_EQ(read_file(partial()), body.substr(0, 120000));
    EXPECT_FALSE(fs::exists(dest()));

    // Serving the full body again lets the second run resume from byte 120000, which is 40 % of
    // 300000.
    server.serve("/f", {.body = body});
    auto second = run("/f", body.size(), sha256_hex(body));
    ASSERT_TRUE(second.has_value()) << fmt::format("{:#}", second.error().error);
    EXPECT_EQ(*second, (DownloadOutcome{body.size(), 120000, Verification::Verified}));
    const auto requests = server.requests_for("/f");
    ASSERT_EQ(requests.size(), earlier_requests + 2);
    EXPECT_EQ(requests.back().range, "bytes=120000-");
    EXPECT_EQ(read_file(dest()), body);
    // Resumed at 40 %: the first call comes at 41 % or later.
    ASSERT_GE(calls.size(), 2u);
    // Integer percent: 120000 * 100 / 300000 = 40 is where the resume starts, so the first
    // reported percent must lie above it.
    EXPECT_GE(calls.front().downloaded * 100 / calls.front().total, 41u);
    expect_sound_progress(body.size());
  }
}

TEST_F(DownloadTest, ALongerFileIsIncompleteToo) {
  server.serve("/f", {.body = body});
  // The server sends 10 bytes more than expected. That is also Incomplete, and the message reads
  // 300000/299990, received over expected.
  auto outcome = run("/f", body.size() - 10);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, FailureKind::Incomplete);
  EXPECT_EQ(outcome.error().error.message(),
            fmt::format("eksik indirme: {}/{} bayt (devam ettirilebilir)", body.size(), body.size() - 10));
}

TEST_F(DownloadTest, DigestsCompareIgnoringAsciiCaseOnly) {
  server.serve("/f", {.body = body});
  const std::string digest = sha256_hex(body);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other = digest;
  // Flips the first hex digit between '0' and '1', so other differs from digest whatever that
  // digit was.
  other[0] = other[0] == '0' ? '1' : '0';
  const std::pair<std::string, bool> cases[] = {
      {digest, true},
      {upper, true},
      {other, false},
      {digest.substr(1), false},  // another length never matches
      {digest + " ", false},      // used as given, not trimmed
  };
  for (const auto& [expected, matches] : cases) {
    // The last matching case left a complete destination; removing it makes each run start fresh.
    fs::remove(dest());
    auto outcome = run("/f", body.size(), expected);
    if (matches) {
      ASSERT_TRUE(outcome.has_value()) << expected;
      EXPECT_EQ(outcome->verification, Verification::Verified);
      EXPECT_EQ(read_file(dest()), body);
    } else {
      ASSERT_FALSE(outcome.has_value()) << expected;
      // On a mismatch both the partial file and the destination are removed, unlike the other
      // failures here, which keep the partial file.
      EXPECT_EQ(outcome.error().error.long_form(), "SHA256 uyuşmadı — dosya silindi, yeniden deneyin");
      EXPECT_EQ(outcome.error().kind, FailureKind::Other);
      EXPECT_FALSE(fs::exists(partial())) << "the partial file is removed";
      EXPECT_FALSE(fs::exists(dest()));
    }
  }
}

TEST_F(DownloadTest, ErrorStatusesNameTheAddressAndKeepThePartialFile) {
  // A three-byte partial file that every error status must leave untouched.
  write_file(partial(), "abc");
  server.fail("/missing", 404);
  server.fail("/broken", 503);
  server.redirect("/old", "/missing");
  // For a redirect, the message names the final address first and then the one first asked for.
  const std::pair<std::string, std::string> cases[] = {
      {"/missing", server.url("/missing") + ": status code 404"},
      {"/broken", server.url("/broken") + ": status code 503"},
      {"/old", server.url("/missing") + ": status code 404 (redirected from " + server.url("/old") + ")"},
  };
  for (const auto& [path, message] : cases) {
    auto outcome = run(path, body.size());
    ASSERT_FALSE(outcome.has_value()) << path;
    EXPECT_EQ(outcome.error().error.long_form(), message);
    EXPECT_EQ(outcome.error().kind, FailureKind::Other);
    EXPECT_EQ(read_file(partial()), "abc") << path;
  }
  // run clears calls each time, so this checks only the last case: an error status gives no
  // progress call.
  EXPECT_TRUE(calls.empty());
}

TEST_F(DownloadTest, FollowsRedirectsToTheFile) {
  server.redirect("/old", "/f");
  server.serve("/f", {.body = body});
  auto outcome = run("/old", body.size());
  ASSERT_TRUE(outcome.has_value()) << fmt::format("{:#}", outcome.error().error);
  EXPECT_EQ(read_file(dest()), body);
}

TEST_F(DownloadTest, TransportFailureCarriesTheClientsDescription) {
  // Nothing listens on this port; the failure carries the HTTP client's own text and is kind
  // Other.
  const auto port = testing_support::free_loopback_port();
  auto outcome = download_with_resume(
      fmt::format("http://127.0.0.1:{}/f", port), dest(), 10, "", [](std::uint64_t, std::uint64_t) {},
      [] { return false; });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().error.message(), "Couldn't connect to server");
  EXPECT_EQ(outcome.error().kind, FailureKind::Other);
}

TEST_F(DownloadTest, CancelTestComesBeforeEveryRead) {
  // piece 16384 sends the body in 16384-byte pieces, so the download needs many reads and the
  // cancel test runs several times.
  server.serve("/f", {.body = body, .piece = 16384});
  // Before the first read: nothing is written, the partial file stays.
  cancel_after = 0;
  // cancel_after 0 makes the first test cancel. The partial file then exists with size 0, so it is
  // opened before the first read.
  auto at_once = run("/f", body.size());
  ASSERT_FALSE(at_once.has_value());
  EXPECT_EQ(at_once.error().error.long_form(), "cancelled");
  EXPECT_EQ(fs::file_size(partial()), 0u);
  EXPECT_EQ(cancel_tests, 1);

  // Later: some bytes are in, the rest never comes.
  cancel_tests = 0;
  // The first two tests let reads through and the third cancels, so the partial file holds some
  // bytes but not all, and no destination appears.
  cancel_after = 2;
  auto later = run("/f", body.size());
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().error.long_form(), "cancelled");
  EXPECT_EQ(cancel_tests, 3);
  EXPECT_GT(fs::file_size(partial()), 0u);
  EXPECT_LT(fs::file_size(partial()), body.size());
  EXPECT_FALSE(fs::exists(dest()));
}

// A read that waits for data still notices the cancel request, within
// about a second rather than whenever data comes again.
TEST_F(DownloadTest, CancelIsHonouredWhileAReadWaitsForData) {
  // hold_at 50000 sends 50000 bytes, then keeps the connection open without sending more.
  server.serve("/f", {.body = body, .hold_at = 50000});
  std::atomic<bool> cancel{false};
  std::atomic<std::int64_t> asked_at_ns{0};
  // Waits until all 50000 bytes are on disk, then 300 ms more so the download sits blocked in a
  // read. It then records the time and raises the flag, in that order, so the time is set before
  // cancel is seen.
  std::thread canceller([&] {
    while (!fs::exists(partial()) || fs::file_size(partial()) < 50000) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);  // the read is waiting by now
    asked_at_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    cancel = true;
  });
  auto outcome = download_with_resume(
      server.url("/f"), dest(), body.size(), "", [](std::uint64_t, std::uint64_t) {}, [&] { return cancel.load(); });
  const auto ended = std::chrono::steady_clock::now();
  // join comes after the end time is taken, so waiting for the thread does not count toward the
  // measured delay.
  canceller.join();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().error.long_form(), "cancelled");
  EXPECT_EQ(outcome.error().kind, FailureKind::Other);
  // Turns the recorded count back into a steady_clock time point and measures from the cancel
  // request to the download's return. 3 s allows for the roughly one second of polling.
  const auto after_request = ended - std::chrono::steady_clock::time_point(std::chrono::nanoseconds(asked_at_ns.load()));
  EXPECT_LT(after_request, 3s) << "the cancel request waited for data";
  EXPECT_EQ(read_file(partial()), body.substr(0, 50000)) << "the partial file stays";
}

// Only http(s) addresses, redirects included, and only https outside the
// tests' own allowance; a refused address writes nothing.
TEST_F(DownloadTest, AddressesOfOtherSchemesAreRefused) {
  server.serve("/f", {.body = body});
  // Redirects to file: and ftp: addresses, which must be refused at the redirect and never
  // followed.
  server.redirect("/to-file", "file:///etc/hostname");
  server.redirect("/to-ftp", "ftp://127.0.0.1/f");
  const std::string only_web = "refused, only http and https addresses are allowed";
  struct Case {
    std::string url;
    bool plain_http;
    std::string error;
  };
  // The first URL is refused before any request. The two redirect cases are refused at the
  // redirect, naming the target and then the source. The last case turns plain_http off, so the
  // loopback http URL itself is refused.
  const Case cases[] = {
      {"file:///etc/hostname", true, "file:///etc/hostname: " + only_web},
      {server.url("/to-file"), true,
       "file:///etc/hostname: " + only_web + " (redirected from " + server.url("/to-file") + ")"},
      {server.url("/to-ftp"), true, "ftp://127.0.0.1/f: " + only_web + " (redirected from " + server.url("/to-ftp") + ")"},
      {server.url("/f"), false, server.url("/f") + ": refused, only https addresses are allowed"},
  };
  for (const auto& c : cases) {
    hosts::override_for_testing(server.base(), server.base(), {.plain_http = c.plain_http});
    // Expected size 0 and an empty digest, so only the address rules decide the outcome.
    auto outcome = download_with_resume(
        c.url, dest(), 0, "", [](std::uint64_t, std::uint64_t) {}, [] { return false; });
    ASSERT_FALSE(outcome.has_value()) << c.url;
    EXPECT_EQ(outcome.error().error.long_form(), c.error);
    EXPECT_EQ(outcome.error().kind, FailureKind::Other);
    EXPECT_FALSE(fs::exists(partial())) << c.url;
    EXPECT_FALSE(fs::exists(dest())) << c.url;
  }
  // /f itself is never requested, since the last case is refused before anything is sent.
  EXPECT_THAT(server.requests_for("/f"), testing::IsEmpty());
}

TEST_F(DownloadTest, UnknownSizeTakesTheContentLengthOrNothing) {
  // No expected size: the total comes from Content-Length.
  server.serve("/f", {.body = body});
  // With an expected size of 0, the total is taken from the Content-Length of 300000, and progress
  // is checked against that total.
  auto sized = run("/f", 0);
  ASSERT_TRUE(sized.has_value()) << fmt::format("{:#}", sized.error().error);
  EXPECT_EQ(sized->total, body.size());
  expect_sound_progress(body.size());

  // Neither: no size check, and the only progress call is (0, 0).
  fs::remove(dest());
  // A chunked body has no Content-Length, so the total stays 0, the size is never checked, and the
  // whole body is still written.
  server.serve("/c", {.body = body, .chunked = true});
  auto unsized = run("/c", 0);
  ASSERT_TRUE(unsized.has_value()) << fmt::format("{:#}", unsized.error().error);
  EXPECT_EQ(*unsized, (DownloadOutcome{0, 0, Verification::NoDigest}));
  EXPECT_THAT(calls, ElementsAre(Call{0, 0}));
  EXPECT_EQ(read_file(dest()), body);
}

TEST_F(DownloadTest, APartialFileThatCannotBeOpenedFailsWithTheSystemsText) {
  server.serve("/f", {.body = body});
  // The parent folder does not exist, so the partial file cannot be opened.
  auto outcome = download_with_resume(
      server.url("/f"), dir.path() / "no-such-folder" / "m.bin", body.size(), "",
      [](std::uint64_t, std::uint64_t) {}, [] { return false; });
  ASSERT_FALSE(outcome.has_value());
  // The message is the system's error text followed by its code, with no URL in front.
  EXPECT_EQ(outcome.error().error.long_form(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vellora::download
