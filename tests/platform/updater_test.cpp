// The Linux updater against a loopback update host: release documents,
// signed packages, installation into a folder of the test and the restart.
#include "platform/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/headless/recording_app.h"
#include "platform/headless/updater.h"
#include "platform/linux/updater.h"
#include "platform/minisign.h"
#include "platform/single_instance.h"
#include "support/file_server.h"
#include "support/files.h"
#include "support/llama_server.h"
#include "support/temp_home.h"
#include "support/update_feed.h"

namespace vellora::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;
using testing::IsEmpty;
using testing_support::directory_entry;
using testing_support::file_entry;
using testing_support::SigningKey;
using testing_support::read_file;
using testing_support::symlink_entry;
using testing_support::UpdateServer;

// The message the updater gives for any feed answer it cannot use as a release (bad JSON, bad
// fields, an error status).
constexpr std::string_view kReleaseNotFound = "Could not fetch a valid release JSON from the remote";
constexpr std::string_view kFeed = "/updates/latest.json";
constexpr std::string_view kPackagePath = "/releases/vellora.tar.gz";

// Permissions are set after writing, so the file gets exactly perms whatever the umask is.
void write_file(const fs::path& path, std::string_view content, fs::perms perms) {
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, perms);
}

// Sorted so comparisons do not depend on directory order. Tests use it to check that no staging
// files are left beside the program.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// The program sits inside a versioned folder, next to a README with an explicit mode 0644. The
// program entry keeps file_entry's default mode.
std::string package_with(std::string_view program) {
  return testing_support::make_tar_gz({
      directory_entry("vellora-0.4.0"),
      file_entry("vellora-0.4.0/vellora", std::string(program)),
      file_entry("vellora-0.4.0/README", "Vellora 0.4.0\n", 0644),
  });
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Every test starts from "old program" with mode 0750. Failure tests expect this content
  // untouched, and install tests expect this mode kept.
  void SetUp() override {
    fs::create_directories(app_.parent_path());
    write_file(app_, "old program", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  UpdaterConfig config() const {
    // A single feed address and a running version of 0.3.0, so the 0.4.0 that publish offers
    // counts as newer.
    return {.endpoints = {server_.url(kFeed)}, .pubkey = key_.pubkey_base64(), .current_version = "0.3.0"};
  }

  linux::UpdaterOptions options() {
    linux::UpdaterOptions o;
    o.executable = app_;
    // Records the program instead of starting it, so tests see whether and with what a restart was
    // asked for.
    o.restart = [this](const fs::path& program) {
      restarted_.push_back(program);
      return Status{};
    };
    o.use_proxy = false;
    // The loopback server speaks plain http, which only this option allows;
    // OnlyHttpsAddressesAreFetched turns it off.
    o.plain_http = true;
    return o;
  }

  std::shared_ptr<Updater> make() { return linux::create_updater(config(), options()); }

  static json release(std::string version, json platforms) {
    return {{"version", std::move(version)}, {"pub_date", "2025-01-31T12:00:00Z"}, {"platforms", std::move(platforms)}};
  }

  json entry(const std::string& signature) const {
    return {{"url", server_.url(kPackagePath)}, {"signature", signature}};
  }

  // Publishes release 0.4.0 with `package` under this system's first key.
  void publish(const std::string& package, const std::string& signature) {
    // The feed names only update_targets()[0]. Its entry points at kPackagePath, which serves the
    // package bytes.
    server_.set(std::string(kFeed),
                UpdateServer::Route::answer(200, release("0.4.0", {{update_targets()[0], entry(signature)}}).dump(),
                                            "application/json"));
    server_.set(std::string(kPackagePath), UpdateServer::Route::answer(200, package));
  }
  // Signs with the fixture's key, the key that config() makes the updater trust.
  void publish(const std::string& package) { publish(package, key_.signature_base64(package)); }

  // Throws so a failed or empty check ends the test with the reason. Otherwise it returns the
  // offered update.
  Update checked(Updater& updater) {
    auto update = updater.check();
    if (!update) throw std::runtime_error(update.error().long_form());
    if (!*update) throw std::runtime_error("no update offered");
    return **update;
  }

  SigningKey key_;
  UpdateServer server_;
  testing_support::TempDir dir_;
  // Initialised from dir_, which is declared earlier and so constructed first.
  fs::path app_ = dir_.path() / "bin" / "vellora";
  std::vector<fs::path> restarted_;
};

TEST(Versions, SemanticPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  const Case cases[] = {
      {"0.3.0", "0.3.0", 0},
      {"0.3.1", "0.3.0", 1},
      {"0.10.0", "0.9.0", 1},  // numbers, not text
      {"1.0.0", "0.99.99", 1},
      {"v0.4.0", "0.3.0", 1},
      {"0.3.0-rc.1", "0.3.0", -1},  // a pre-release comes before its release
      {"0.3.0-alpha", "0.3.0-alpha.1", -1},
      {"0.3.0-alpha.2", "0.3.0-alpha.10", -1},
      {"0.3.0-alpha.10", "0.3.0-alpha.beta", -1},  // numeric identifiers first
      {"0.3.0-beta", "0.3.0-alpha", 1},
      {"0.3.0+build.5", "0.3.0", 0},  // build metadata has no precedence
      {"18446744073709551616.0.0", "18446744073709551615.0.0", 1},
      {"0.3", "0.3.0", std::nullopt},
      {"0.3.0.1", "0.3.0", std::nullopt},
      {"01.3.0", "0.3.0", std::nullopt},
      {"0.3.0-", "0.3.0", std::nullopt},
      {"0.3.0-01", "0.3.0", std::nullopt},
      {"latest", "0.3.0", std::nullopt},
      {"", "0.3.0", std::nullopt},
  };
  // Each pair is compared as given. When an order is expected, the swapped pair must give its
  // negation, so 0.3.1 vs 0.3.0 gives 1 and 0.3.0 vs 0.3.1 gives -1. Unparsable versions expect
  // nullopt, and that is checked in the given order only. The very large numbers check that
  // components beyond the 64-bit range still compare.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_versions(c.a, c.b), c.order);
    if (c.order) {
      EXPECT_EQ(compare_versions(c.b, c.a), -*c.order);
    }
  }
}

TEST_F(UpdaterTest, CheckOffersOnlyANewerReleaseForThisSystem) {
  using Route = UpdateServer::Route;
  const auto targets = update_targets();
  // Two keys for this system: the first one and a fallback. The "only the fallback key" case
  // offers the second.
  ASSERT_EQ(targets.size(), 2u);
  const std::string sig = key_.signature_base64("package");

  struct Expect {
    std::optional<std::string> version;  // none: no update
    std::optional<std::string> notes;
    std::string target;
    std::string error;  // non-empty: the check fails with this message
  };
  const Expect none{std::nullopt, std::nullopt, "", ""};
  auto offer = [](std::string version, std::optional<std::string> notes, std::string target) {
    return Expect{std::move(version), std::move(notes), std::move(target), ""};
  };
  auto failure = [](std::string message) { return Expect{std::nullopt, std::nullopt, "", std::move(message)}; };
  struct Case {
    const char* name;
    Route feed;
    Expect expect;
  };
  auto doc = [](const json& j) { return Route::answer(200, j.dump(), "application/json"); };
  json ours = {{targets[0], entry(sig)}};
  json with_notes = release("0.3.1", ours);
  with_notes["notes"] = "Daha hızlı tanıma";
  json null_notes = release("1.0.0", ours);
  null_notes["notes"] = nullptr;
  json numeric_notes = release("0.4.0", ours);
  numeric_notes["notes"] = 7;
  // No platforms but an older version. The expected answer is "no update", not an error, so a
  // release that is not newer needs no platform entry.
  json no_platforms = {{"version", "0.2.0"}};

  const Case cases[] = {
      {"204 no content", Route::answer(204), none},
      {"same version", doc(release("0.3.0", ours)), none},
      {"older version", doc(release("0.2.9", ours)), none},
      {"pre-release of the running version", doc(release("0.3.0-rc.1", ours)), none},
      {"older version without platforms", doc(no_platforms), none},
      {"newer with notes", doc(with_notes), offer("0.3.1", "Daha hızlı tanıma", targets[0])},
      {"newer, v prefix, no notes", doc(release("v0.4.0", ours)), offer("0.4.0", std::nullopt, targets[0])},
      {"newer, notes null", doc(null_notes), offer("1.0.0", std::nullopt, targets[0])},
      {"0.10.0 is newer than 0.3.0", doc(release("0.10.0", ours)), offer("0.10.0", std::nullopt, targets[0])},
      {"only the fallback key", doc(release("0.4.0", {{targets[1], entry(sig)}})),
       offer("0.4.0", std::nullopt, targets[1])},
      {"no key for this system",
       doc(release("0.4.0", {{"windows-x86_64", entry(sig)}, {"darwin-aarch64-app", entry(sig)}})),
       failure(fmt::format("None of the fallback platforms `[\"{}\", \"{}\"]` were found in the response "
                           "`platforms` object",
                           targets[0], targets[1]))},
      {"not JSON", Route::answer(200, "<html>maintenance</html>", "text/html"), failure(std::string(kReleaseNotFound))},
      {"version not semantic", doc(release("latest", ours)), failure(std::string(kReleaseNotFound))},
      {"notes not a text", doc(numeric_notes), failure(std::string(kReleaseNotFound))},
      {"entry without signature", doc(release("0.4.0", {{targets[0], {{"url", "x"}}}})),
       failure(std::string(kReleaseNotFound))},
      {"server error", Route::answer(500, "oops"), failure(std::string(kReleaseNotFound))},
      {"a NUL byte after the document",
       Route::answer(200, release("0.4.0", ours).dump() + std::string(1, '\0') + "x", "application/json"),
       failure(std::string(kReleaseNotFound))},
  };
  // One updater serves every case. The route is swapped before each check, so each check fetches
  // the feed again.
  auto updater = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set(std::string(kFeed), c.feed);
    auto update = updater->check();
    // Error cases compare the whole message. Cases without a version expect a successful check
    // with nothing offered. Offers must carry the version without a "v" prefix, the notes, the
    // matched key, the package address and the signature.
    if (!c.expect.error.empty()) {
      ASSERT_FALSE(update);
      EXPECT_EQ(update.error().message(), c.expect.error);
      continue;
    }
    ASSERT_TRUE(update) << update.error().long_form();
    if (!c.expect.version) {
      EXPECT_FALSE(update->has_value());
      continue;
    }
    ASSERT_TRUE(update->has_value());
    EXPECT_EQ((*update)->version, *c.expect.version);
    EXPECT_EQ((*update)->notes, c.expect.notes);
    EXPECT_EQ((*update)->target, c.expect.target);
    EXPECT_EQ((*update)->url, server_.url(kPackagePath));
    EXPECT_EQ((*update)->signature, sig);
  }
}

TEST_F(UpdaterTest, UnreachableFeedFailsWithTheClientsMessageAndLaterEndpointsAreTried) {
  // A free loopback port with nothing listening. The failure must carry the HTTP client's own
  // message, not the generic release message.
  const std::string closed = fmt::format("http://127.0.0.1:{}{}", testing_support::free_loopback_port(), kFeed);
  auto cfg = config();
  cfg.endpoints = {closed};
  auto update = linux::create_updater(cfg, options())->check();
  ASSERT_FALSE(update);
  EXPECT_THAT(update.error().message(), testing::Not(IsEmpty()));
  EXPECT_NE(update.error().message(), kReleaseNotFound);

  // The first address fails, the second answers.
  publish(package_with("new program"));
  // Addresses are tried in order. The closed port and the 404 both fail, and the third answers, so
  // the check succeeds with 0.4.0.
  cfg.endpoints = {closed, server_.url("/missing.json"), server_.url(kFeed)};
  update = linux::create_updater(cfg, options())->check();
  ASSERT_TRUE(update) << update.error().long_form();
  ASSERT_TRUE(update->has_value());
  EXPECT_EQ((*update)->version, "0.4.0");
}

TEST_F(UpdaterTest, InstallsTheVerifiedProgramAndRestartsIntoIt) {
  // Prehashed and legacy signatures both install; the second run also shows
  // that the program's own permissions are kept, not the archive's.
  for (bool prehashed : {true, false}) {
    // Both signature kinds must install. app_ is rewritten at the start of each pass, so the
    // second pass checks the kept mode again.
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    write_file(app_, "old program", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const std::string package = package_with("new program");
    publish(package, testing_support::base64(key_.sign(package, prehashed)));
    auto updater = make();
    const Update update = checked(*updater);

    std::vector<std::string> calls;
    std::size_t received = 0;
    auto st = updater->download_and_install(
        update,
        [&](std::size_t n, std::optional<std::uint64_t> total) {
          // Only the first chunk is recorded, with its total. The finish callback records the
          // bytes counted by then, so the expected pair means the total was the package size and
          // finish came after every byte.
          received += n;
          if (calls.empty()) calls.push_back(fmt::format("chunk total={}", total ? std::to_string(*total) : "none"));
        },
        [&] { calls.push_back(fmt::format("finish after {}", received)); });
    ASSERT_TRUE(st) << st.error().long_form();

    EXPECT_THAT(calls, testing::ElementsAre(fmt::format("chunk total={}", package.size()),
                                            fmt::format("finish after {}", package.size())));
    EXPECT_EQ(read_file(app_), "new program");
    // The mode stays 0750, the installed program's own, whatever mode the archive entry carries.
    EXPECT_EQ(fs::status(app_).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_THAT(folder_names(app_.parent_path()), testing::ElementsAre("vellora"));  // no staging left
    // Installing never restarts. Only the explicit restart() call below hands app_ to the restart
    // hook.
    EXPECT_THAT(restarted_, IsEmpty());

    ASSERT_TRUE(updater->restart());
    EXPECT_THAT(restarted_, testing::ElementsAre(app_));
    restarted_.clear();
  }
}

// Candidates are a regular file three levels deep, a directory named like the program, and a
// symlink and a "./"-prefixed file two levels deep. Only "./a/vellora" is expected, so the leading
// "./" adds no depth, and the directory and the symlink are skipped.
TEST_F(UpdaterTest, TakesTheShallowestRegularFileNamedLikeTheProgram) {
  const std::string package = testing_support::make_tar_gz({
      file_entry("a/b/vellora", "decoy, deeper"),
      directory_entry("vellora"),
      file_entry("vellora/notes.txt", "not a program"),
      symlink_entry("b/vellora", "link"),
      file_entry("./a/vellora", "new program"),
  });
  publish(package);
  auto updater = make();
  ASSERT_TRUE(updater->download_and_install(
      checked(*updater), [](auto, auto) {}, [] {}));
  EXPECT_EQ(read_file(app_), "new program");
}

TEST_F(UpdaterTest, ChunksCarryTheContentLengthOnlyWhenTheAnswerHasOne) {
  // A 300 KiB program with bytes computed from the index, so the content is not uniform and the
  // archive arrives in many 4096-byte pieces.
  std::string program(300 * 1024, '\0');
  for (std::size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>((i * 7919) >> 3);
  const std::string package = package_with(program);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    // publish sets a plain package route, which is then replaced by one sent with or without
    // chunked encoding.
    publish(package);
    auto route = UpdateServer::Route::answer(200, package);
    route.chunked = chunked;
    route.piece = 4096;
    server_.set(std::string(kPackagePath), route);
    auto updater = make();
    std::size_t received = 0;
    std::set<std::optional<std::uint64_t>> totals;
    ASSERT_TRUE(updater->download_and_install(
        checked(*updater),
        [&](std::size_t n, std::optional<std::uint64_t> total) {
          received += n;
          totals.insert(total);
        },
        [] {}));
    EXPECT_EQ(received, package.size());
    // Every progress call must carry the same total: the package size when the answer states a
    // length, nullopt when it is chunked.
    EXPECT_THAT(totals, testing::ElementsAre(chunked ? std::nullopt : std::optional<std::uint64_t>(package.size())));
    EXPECT_EQ(read_file(app_), program);
  }
}

TEST_F(UpdaterTest, FailuresInstallNothing) {
  const std::string good = package_with("new program");
  SigningKey stranger;
  struct Case {
    const char* name;
    std::string package;
    std::string signature;
    std::optional<UpdateServer::Route> package_route;  // replaces the plain package answer
    std::string error;                                 // the message, or the start of it
    bool downloads = true;
  };
  // downloads says whether the package must be fetched. Signatures that fail to decode are refused
  // before any download. Key and verification failures, HTTP errors and bad archives are found
  // only after fetching.
  const std::vector<Case> cases = {
      {"signed by another key", good, stranger.signature_base64(good), {}, std::string(minisign::kWrongKey), true},
      {"changed after signing",
       good,
       key_.signature_base64(package_with("other program")),
       {},
       std::string(minisign::kVerificationFailed),
       true},
      {"signature is not minisign data",
       good,
       testing_support::base64("just a line\n"),
       {},
       std::string(minisign::kInvalidEncoding),
       false},
      {"signature is not Base64",
       good,
       "-----BEGIN SIGNATURE-----",
       {},
       "The release's `signature` is not valid Base64",
       false},
      {"package missing", good, key_.signature_base64(good), UpdateServer::Route::answer(404),
       "Download request failed with status: 404 Not Found", true},
      {"package answer is an error page", good, key_.signature_base64(good),
       UpdateServer::Route::answer(503, "busy", "text/plain"),
       "Download request failed with status: 503 Service Unavailable", true},
      {"archive without the program",
       testing_support::make_tar_gz({file_entry("vellora-0.4.0/vellora-helper", "x")}),
       "",
       {},
       "binary for the current target not found in the archive",
       true},
      {"not an archive", "just some bytes, not a tar archive", "", {}, "could not read the update package", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty signature in a case means the package is signed with the fixture's key.
    publish(c.package, c.signature.empty() ? key_.signature_base64(c.package) : c.signature);
    if (c.package_route) server_.set(std::string(kPackagePath), *c.package_route);
    // Hits are counted as a difference because the server keeps counting across cases.
    const int hits_before = server_.hits(std::string(kPackagePath));
    auto updater = make();
    bool finished = false;
    auto st = updater->download_and_install(
        checked(*updater), [](auto, auto) {}, [&] { finished = true; });
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), testing::StartsWith(c.error));
    EXPECT_EQ(server_.hits(std::string(kPackagePath)) - hits_before, c.downloads ? 1 : 0);
    // finish must not be called when nothing was downloaded or the package answer was an error.
    // For the other cases the test makes no claim about it.
    if (!c.downloads || c.package_route) {
      EXPECT_FALSE(finished);
    }
    // Whatever failed, the old program stays, no staging files remain, and no restart was asked
    // for.
    EXPECT_EQ(read_file(app_), "old program");
    EXPECT_THAT(folder_names(app_.parent_path()), testing::ElementsAre("vellora"));
    EXPECT_THAT(restarted_, IsEmpty());
  }
}

TEST_F(UpdaterTest, AnUnusableConfiguredKeyFailsBeforeTheDownload) {
  publish(package_with("new program"));
  auto cfg = config();
  // Neither key is usable: the first is not Base64, the second decodes to text that is not a key.
  // Both fail with kInvalidEncoding, and the package is never fetched (1036).
  for (std::string pubkey : {std::string("not Base64 at all"), testing_support::base64("untrusted comment: x\n")}) {
    SCOPED_TRACE(pubkey);
    cfg.pubkey = pubkey;
    auto updater = linux::create_updater(cfg, options());
    auto st = updater->download_and_install(
        checked(*updater), [](auto, auto) {}, [] {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), minisign::kInvalidEncoding);
  }
  EXPECT_EQ(server_.hits(std::string(kPackagePath)), 0);
}

TEST_F(UpdaterTest, AFailedMoveLeavesTheOldProgramInPlace) {
  publish(package_with("new program"));
  auto opts = options();
  std::vector<std::string> moves;
  // Fails the move with a cross-device error. The recorded call shows that one move was tried,
  // with the verified new program and app_ as its target.
  opts.replace = [&](const fs::path& from, const fs::path& to) {
    moves.push_back(read_file(from) + " -> " + to.string());
    return std::make_error_code(std::errc::cross_device_link);
  };
  auto updater = linux::create_updater(config(), opts);
  auto st = updater->download_and_install(
      checked(*updater), [](auto, auto) {}, [] {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "could not move the new program to " + app_.string());
  // The long form carries the OS error number for the cross-device error, and the staged file is
  // removed afterwards.
  EXPECT_THAT(st.error().long_form(), HasSubstr("(os error 18)"));
  EXPECT_THAT(moves, testing::ElementsAre("new program -> " + app_.string()));
  EXPECT_EQ(read_file(app_), "old program");
  EXPECT_THAT(folder_names(app_.parent_path()), testing::ElementsAre("vellora"));
}

// Plain http:// is the tests' own allowance; every address, redirects
// included, must otherwise be https://, and never another scheme.
TEST_F(UpdaterTest, OnlyHttpsAddressesAreFetched) {
  // Two kinds of failure: with plain http off, the loopback feed is refused before any request;
  // with it on, redirects to other schemes and package addresses with other schemes are refused.
  // Redirect errors name the final address and then the one redirected from.
  const std::string package = package_with("new program");
  testing_support::FileServer redirects;
  redirects.redirect("/feed", "file:///etc/hostname");
  redirects.redirect("/package", "ftp://127.0.0.1/vellora.tar.gz");
  const std::string only_web = "refused, only http and https addresses are allowed";

  // The real rules: the loopback feed is never asked.
  publish(package);
  auto https_only = options();
  https_only.plain_http = false;
  auto update = linux::create_updater(config(), https_only)->check();
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().long_form(), server_.url(kFeed) + ": refused, only https addresses are allowed");
  EXPECT_EQ(server_.hits(std::string(kFeed)), 0);

  // A feed redirected to another scheme.
  auto cfg = config();
  cfg.endpoints = {redirects.url("/feed")};
  update = linux::create_updater(cfg, options())->check();
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().long_form(),
            "file:///etc/hostname: " + only_web + " (redirected from " + redirects.url("/feed") + ")");

  // Package addresses from the feed: another scheme, or a redirect to one.
  const std::pair<std::string, std::string> packages[] = {
      {"file:///etc/hostname", "file:///etc/hostname: " + only_web},
      {redirects.url("/package"),
       "ftp://127.0.0.1/vellora.tar.gz: " + only_web + " (redirected from " + redirects.url("/package") + ")"},
  };
  for (const auto& [url, error] : packages) {
    SCOPED_TRACE(url);
    json platforms = {{update_targets()[0], {{"url", url}, {"signature", key_.signature_base64(package)}}}};
    server_.set(std::string(kFeed), UpdateServer::Route::answer(200, release("0.4.0", platforms).dump()));
    auto updater = make();
    auto st = updater->download_and_install(
        checked(*updater), [](auto, auto) { FAIL() << "a piece arrived"; }, [] {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().long_form(), error);
    EXPECT_EQ(read_file(app_), "old program");
  }
}

// The feed is read up to 4 MiB, like the model manifest: a larger answer
// is refused after that much, announced or not.
TEST_F(UpdaterTest, AnOversizedFeedIsRefusedWithoutReadingIt) {
  // A sparse 1 GiB file, served in 1 MiB pieces both with a stated length and chunked. Both must
  // fail with the 4 MiB message. The bytes_sent bound is loose because the server can send ahead
  // of what is read.
  const fs::path huge = dir_.path() / "huge.json";
  std::ofstream(huge).close();
  fs::resize_file(huge, 1ull << 30);  // sparse: 1 GiB of zeros on no disk
  testing_support::FileServer feeds;
  feeds.serve("/sized", {.path = huge, .piece = 1 << 20});
  feeds.serve("/chunked", {.path = huge, .piece = 1 << 20, .chunked = true});
  for (const std::string path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    auto cfg = config();
    cfg.endpoints = {feeds.url(path)};
    auto update = linux::create_updater(cfg, options())->check();
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().long_form(), fmt::format("{}: {} answered more than 4 MiB", kReleaseNotFound, feeds.url(path)));
    EXPECT_LT(feeds.bytes_sent(path), 64u << 20) << "the answer was read far beyond the limit";
  }
}

// A package download whose connection goes silent fails after the stall
// limit instead of waiting out the hour.
TEST_F(UpdaterTest, AStalledPackageDownloadFails) {
  // The server sends half the package and then goes silent. With a 1 s stall limit, the download
  // must fail after about that long, having received exactly half, and leave the old program in
  // place.
  const std::string package = package_with(std::string(200000, 'p'));
  testing_support::FileServer packages;
  packages.serve("/pkg", {.body = package, .hold_at = package.size() / 2});
  json platforms = {{update_targets()[0], {{"url", packages.url("/pkg")}, {"signature", key_.signature_base64(package)}}}};
  server_.set(std::string(kFeed), UpdateServer::Route::answer(200, release("0.4.0", platforms).dump()));
  auto opts = options();
  opts.stall_limit = std::chrono::seconds(1);
  auto updater = linux::create_updater(config(), opts);
  std::size_t received = 0;
  const auto start = std::chrono::steady_clock::now();
  auto st = updater->download_and_install(
      checked(*updater), [&](std::size_t n, auto) { received += n; }, [] {});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().long_form(), "no data received for 1 s");
  EXPECT_EQ(received, package.size() / 2);
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(read_file(app_), "old program");
  EXPECT_THAT(restarted_, IsEmpty());
}

// The default restart replaces the process image, keeping the arguments.
TEST(UpdaterRestart, ExecsTheInstalledProgramWithTheSameArguments) {
  // The script writes its arguments one per line to args.txt. The child forked at 1163 restarts
  // into it, so exec replaces the child instead of the test runner. Exit 99 means the exec failed;
  // exit 0 with the expected lines means the script ran with this process's arguments after
  // argv[0].
  testing_support::TempDir dir;
  const fs::path out = dir.path() / "args.txt";
  const fs::path program = dir.path() / "vellora";
  write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.string() + "'\n",
             fs::perms::owner_all);

  // This test program's own arguments, after its name.
  const auto args = current_launch().args;
  std::string expected;
  for (std::size_t i = 1; i < args.size(); ++i) expected += args[i] + "\n";

  linux::UpdaterOptions options;
  options.executable = program;
  auto updater = linux::create_updater({}, options);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)updater->restart();
    ::_exit(99);  // reached only when the exec failed
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  EXPECT_EQ(read_file(out), expected);

  // A program that cannot be started is reported, and this process goes on.
  options.executable = dir.path() / "missing";
  // A missing program makes restart return an error in this process.
  auto st = linux::create_updater({}, options)->restart();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "could not start " + options.executable.string());
}

TEST(UpdaterSlot, ObtainingFailsUntilOneIsRegistered) {
  headless::RecordingApp app;
  // Before registration, updater() fails. Afterwards it returns the very object registered for
  // that app handle.
  auto missing = updater(app.handle());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the updater is not available");

  auto scripted = std::make_shared<headless::ScriptedUpdater>();
  register_updater(app.handle(), scripted);
  auto found = updater(app.handle());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), scripted.get());
}

}  // namespace
}  // namespace vellora::platform
