// The updater plug-in: asks the maker's update feed for a newer release,
// downloads its package, checks the package's Minisign signature and puts
// the new program in place of the running one, then restarts.
//
// Start-up builds one updater from the application configuration and
// registers it with the application; the update commands obtain it from the
// application handle:
//
//   platform::register_updater(app, platform::make_updater(config));
//   auto updater = platform::updater(app);        // fails when none is registered
//   auto update = (*updater)->check();            // none: nothing newer
//   (*updater)->download_and_install(**update, on_chunk, on_finish);
//   (*updater)->restart();                        // returns only on failure
//
// The feed ("release document") is a JSON object:
//   {"version": "0.4.0",                          semantic version, "v" prefix allowed
//    "notes": "…",                                optional
//    "pub_date": "2025-01-31T12:00:00Z",          optional
//    "platforms": {"linux-x86_64-tar": {"url": "https://…/vellora-0.4.0.tar.gz",
//                                       "signature": "<Base64 of the .minisig file>"}}}
// An answer 204 (no content) means no newer release. The platform keys tried
// are "<os>-<arch>-tar", then "<os>-<arch>" (update_targets()). The package is
// an archive (tar, optionally gzip/xz/zstd-compressed) holding the program
// under the running executable's file name ("vellora"), at any depth; the
// shallowest such regular file is taken.
//
// The feed, the package and every redirect are fetched over HTTPS only; a
// feed larger than 4 MiB is refused, and a package download that stays
// silent for a minute fails.
//
// The Linux updater installs by writing the new program into a staging
// folder next to the running executable and renaming it over the
// executable, which is atomic: either the old or the new program is there,
// never neither. The restart replaces the process image with the installed
// program, with the same arguments; descriptors that the new image must not
// inherit (locks, sockets) need close-on-exec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/app.h"

namespace vellora::platform {

// The updater's settings, fixed at build time.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // release-document addresses, tried in order
  std::string pubkey;                  // Base64 of the Minisign public-key file
  std::string current_version;         // the running version ("0.3.0")
};

// A newer release offered by the feed.
struct Update {
  std::string version;  // canonical text: "0.4.0" for a document's "v0.4.0"
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string target;     // the platform key whose package is used
  std::string url;        // of the package
  std::string signature;  // Base64 of the package's .minisig file
};

// Called for each received piece of the package, in order: the piece's
// length and the "Content-Length" of the answer (none when absent or not a
// decimal number).
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> content_length)>;
// Called once the whole package has arrived, before it is checked.
using FinishCallback = std::function<void()>;

class Updater {
 public:
  virtual ~Updater() = default;

  // Fetches the release document. None: nothing newer than the running version.
  virtual Result<std::optional<Update>> check() = 0;
  // Downloads the package of `update`, verifies its signature and installs
  // it. On failure nothing is installed unless the message says otherwise.
  virtual Status download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                      const FinishCallback& on_finish) = 0;
  // Replaces this process with the installed program. Returns only when
  // that is impossible (or when a test put something else in its place).
  virtual Status restart() = 0;
};

// The updater of the back-end in force (platform/backend.h): on Linux one
// configured for the running program; a back-end for tests gives one that
// never reaches the maker's host.
std::shared_ptr<Updater> make_updater(UpdaterConfig config);

// What a back-end provides for make_updater (platform/backend.h).
class UpdaterBackend {
 public:
  virtual ~UpdaterBackend() = default;
  virtual std::shared_ptr<Updater> make_updater(UpdaterConfig config) = 0;
};

// Makes `updater` the application's updater (start-up, or a test).
void register_updater(const AppHandle& app, std::shared_ptr<Updater> updater);
// The application's updater; fails when none was registered.
Result<std::shared_ptr<Updater>> updater(const AppHandle& app);

// The platform keys looked up in the release document, most specific first:
// {"linux-x86_64-tar", "linux-x86_64"} on a 64-bit PC.
std::vector<std::string> update_targets();

// Semantic-version precedence (build metadata ignored). None when either
// text is not a semantic version; a leading "v" is accepted.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace vellora::platform
