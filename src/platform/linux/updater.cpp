// The updater on Linux: release document over HTTP(S) with libcurl, Minisign
// with libsodium, the package unpacked with libarchive, the program replaced
// by rename(2) and restarted by execv.
#include "platform/linux/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/text.h"
#include "platform/linux/backend.h"
#include "platform/minisign.h"
#include "platform/paths.h"
#include "platform/single_instance.h"

namespace vellora::platform::linux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The four texts are the error messages of check and install; kReleaseNotFound also heads the
// error of each feed address that fails, with the address's own cause below it.
constexpr std::string_view kReleaseNotFound = "Could not fetch a valid release JSON from the remote";
constexpr std::string_view kBinaryNotFound = "binary for the current target not found in the archive";
constexpr std::string_view kNoTempDir = "failed to create temporary directory";
constexpr std::string_view kOtherMount = "temp directory is not on the same mount point as the app";

// The package is held in memory until it is verified; a larger answer is
// not a package of ours.
constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;
// A release document is a few hundred bytes; like the model manifest, an
// answer this large is not one and is not read into memory.
constexpr std::size_t kMaxReleaseBytes = 4 * 1024 * 1024;

// Renders the list as a JSON-style array of quoted texts for error messages; e.g. {"linux-x86_64",
// "linux"} becomes ["linux-x86_64", "linux"], and an empty list gives [].
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += json(items[i]).dump();
  }
  return out + "]";
}

// "Content-Length" as a number; none when absent or not a decimal number.
std::optional<std::uint64_t> content_length(const http::Response& response) {
  auto value = response.header("Content-Length");
  return value ? text::parse_u64(*value) : std::nullopt;
}

// The fields of a release document that check reads; `version` has already been validated and
// stripped of a leading v by parse_release.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  json platforms;  // an object, or null when the document has none
};

// A missing key and an explicit null both give an empty optional, so the document may leave
// `notes` or `pub_date` out; any other non-text value, such as a number or an array, fails with
// the key's name.
Result<std::optional<std::string>> optional_text(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(fmt::format("`{}` is not a text", key));
  return std::optional<std::string>(it->get<std::string>());
}

// Turns the feed body into a Release, rejecting anything that is not an object with a semantic
// `version`; only the keys read here are checked, and all others pass unread.
Result<Release> parse_release(const std::string& body) {
  // The JSON reader takes a NUL byte for the end of the text; JSON never
  // holds one, so what follows it must not pass unread.
  if (body.find('\0') != std::string::npos) return fail("the release document holds a NUL byte");
  json doc;
  // json::parse throws on malformed text; the exception's message becomes the error, so check can
  // report it as the cause for this address.
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (!doc.is_object()) return fail("the release document is not a JSON object");
  Release release;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return fail("`version` is missing or not a text");
  std::string text = version->get<std::string>();
  // compare_versions serves only as a validity test here: comparing with 0.0.0 gives no result
  // when the text is not a semantic version, whatever the order would be.
  if (!compare_versions(text, "0.0.0"))
    return fail(fmt::format("`version` {} is not a semantic version", json(text).dump()));
  // The prefix is dropped only after validation, so a valid "v1.2.3" is stored as "1.2.3" and the
  // Update carries the bare form.
  if (text.starts_with('v') || text.starts_with('V')) text.erase(0, 1);
  release.version = std::move(text);
  auto notes = optional_text(doc, "notes");
  if (!notes) return fail(notes.error());
  release.notes = std::move(*notes);
  auto date = optional_text(doc, "pub_date");
  if (!date) return fail(date.error());
  release.pub_date = std::move(*date);
  // An absent or null `platforms` leaves release.platforms a null json, which check treats as
  // holding no targets; any other non-object value fails.
  if (auto it = doc.find("platforms"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return fail("`platforms` is not an object");
    release.platforms = *it;
  }
  return release;
}

// Removes the staging folder and whatever is left in it.
struct StagingDir {
  // An empty path means nothing was created, and the destructor then removes nothing; the
  // error_code overload of remove_all swallows failures, so the destructor never throws.
  fs::path path;
  ~StagingDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Owns one libarchive read handle for a single forward pass over the package in memory; each pass
// needs a new reader. `a` is null when archive_read_new fails, which open reports.
struct ArchiveReader {
  struct archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }

  Status open(std::string_view data) {
    if (a == nullptr) return fail("could not read the update package (out of memory)");
    // All compression filters and all formats are enabled, so the package may be any archive type
    // that libarchive reads.
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    // libarchive reads straight from `data`, so the caller's buffer must outlive the reader.
    if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK) return error();
    return {};
  }
  // Builds the error from libarchive's last message on this handle, with a fixed text when
  // libarchive gives none.
  std::unexpected<Error> error() const {
    const char* text = archive_error_string(a);
    return fail(Error("could not read the update package").caused_by(text ? text : "unknown archive error"));
  }
};

// The position (in archive order) of the shallowest regular file named
// `name`; none when the archive holds none.
Result<std::optional<std::size_t>> find_program(std::string_view package, const std::string& name) {
  ArchiveReader reader;
  if (auto st = reader.open(package); !st) return fail(st.error());
  std::optional<std::size_t> best;
  std::size_t best_depth = 0;
  archive_entry* entry = nullptr;
  std::size_t index = 0;
  int r = ARCHIVE_OK;
  // `index` counts every header, also the skipped ones, so it is the entry's position that
  // extract_to replays.
  for (; (r = archive_read_next_header(reader.a, &entry)) == ARCHIVE_OK; ++index) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr || archive_entry_filetype(entry) != AE_IFREG) continue;
    // Normalizing first gives "./bin/app" and "bin/app" the same depth; depth is the count of path
    // components, e.g. "app" is 1 and "pkg/bin/app" is 3.
    const fs::path path = fs::path(raw).lexically_normal();
    if (path.filename() != name) continue;
    const auto depth = static_cast<std::size_t>(std::distance(path.begin(), path.end()));
    // Strict less-than keeps the first of several matches at the same depth.
    if (!best || depth < best_depth) {
      best = index;
      best_depth = depth;
    }
  }
  // The loop ends at the end of the archive or at the first error; anything but ARCHIVE_EOF means
  // a damaged archive, and no partial result is returned.
  if (r != ARCHIVE_EOF) return reader.error();
  return best;
}

// Writes the entry at `index` of the package to `target`, created with `mode`.
Status extract_to(std::string_view package, std::size_t index, const fs::path& target, mode_t mode) {
  ArchiveReader reader;
  if (auto st = reader.open(package); !st) return st;
  archive_entry* entry = nullptr;
  // Headers are read again up to and including `index`, so the reader stands at that entry's data;
  // this relies on the same package giving the same order as in find_program.
  for (std::size_t i = 0; i <= index; ++i) {
    if (archive_read_next_header(reader.a, &entry) != ARCHIVE_OK) return reader.error();
  }
  // O_EXCL refuses an existing file, and 0600 keeps the file private until fchmod sets the final
  // mode; the fsync below puts the bytes on disk before the rename.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  auto os_fail = [&](int err) {
    return fail(
        Error(fmt::format("could not write the new program to {}", target.string())).caused_by(os_error_text(err)));
  };
  if (fd < 0) return os_fail(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  char buffer[64 * 1024];
  while (true) {
    const la_ssize_t n = archive_read_data(reader.a, buffer, sizeof buffer);
    if (n < 0) return reader.error();
    if (n == 0) break;
    // write may take fewer bytes than asked; the inner loop writes the rest and retries on EINTR.
    for (la_ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return os_fail(errno);
      done += w;
    }
  }
  // The umask must not take the execute bits away.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return os_fail(errno);
  return {};
}

// Flushes the folder's entries so the rename reaches the disk; failures to open or sync it are
// ignored, as the new program is already in place by then.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Installs a verified package: finds the program named like the running executable, extracts it
// into a staging folder beside it with the old mode, and swaps it in with `replace`. The staging
// folder is removed on every return.
Status install(std::string_view package, const fs::path& executable,
               const std::function<std::error_code(const fs::path&, const fs::path&)>& replace) {
  if (executable.empty()) return fail("the running program's location is unknown");
  const std::string name = executable.filename().string();
  auto index = find_program(package, name);
  if (!index) return fail(index.error());
  // A package without a regular file of that name fails here, before anything is written.
  if (!*index) return fail(std::string(kBinaryNotFound));

  // app.st_mode gives the new file's permission bits, and st_dev the device that the staging
  // folder must share.
  struct stat app {};
  if (::stat(executable.c_str(), &app) != 0) {
    return fail(Error(fmt::format("could not read {}", executable.string())).caused_by(os_error_text(errno)));
  }

  // Staged next to the program, so that the final rename stays on one file
  // system and is atomic.
  std::string pattern = (executable.parent_path() / ".vellora-update-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in `pattern` itself, so afterward pattern holds the created
  // folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(Error(std::string(kNoTempDir)).caused_by(os_error_text(errno)));
  }
  StagingDir staging{pattern};
  struct stat staged_dir {};
  if (::stat(staging.path.c_str(), &staged_dir) != 0) {
    return fail(Error(std::string(kNoTempDir)).caused_by(os_error_text(errno)));
  }
  // A program bind-mounted in place lies on another device than its folder.
  if (staged_dir.st_dev != app.st_dev) return fail(std::string(kOtherMount));

  const fs::path staged = staging.path / name;
  // `& 07777` keeps the permission, setuid, setgid and sticky bits and drops the file-type bits of
  // st_mode.
  if (auto st = extract_to(package, **index, staged, app.st_mode & 07777); !st) return st;
  if (auto ec = replace(staged, executable)) {
    // rename(2) either happened or changed nothing: the old program is intact.
    return fail(
        Error(fmt::format("could not move the new program to {}", executable.string())).caused_by(os_error_text(ec)));
  }
  sync_dir(executable.parent_path());
  return {};
}

// The current launch's arguments are reused, with the program path as the only argument when none
// are known; platform::exec_program's result is always wrapped in an error, as reaching the next
// line means the exec did not happen.
Status exec_program(const fs::path& program) {
  std::vector<std::string> args = current_launch().args;
  if (args.empty()) args.push_back(program.string());
  return fail(Error(fmt::format("could not start {}", program.string()))
                  .caused_by(platform::exec_program(program, std::move(args))));
}

// check finds an update, download_and_install fetches, verifies and installs it, and restart
// starts the new program; the three share only config_ and options_.
class LinuxUpdater final : public Updater {
 public:
  // Each option left empty gets the running application's default, so tests may replace any one
  // alone; an unknown executable path stays empty, and install then fails.
  LinuxUpdater(UpdaterConfig config, UpdaterOptions options) : config_(std::move(config)), options_(std::move(options)) {
    if (options_.executable.empty()) options_.executable = executable_path().value_or(fs::path());
    if (!options_.restart) options_.restart = exec_program;
    if (!options_.replace) {
      // The default replacement is rename(2), with errno turned into an error_code for install's
      // message.
      options_.replace = [](const fs::path& from, const fs::path& to) {
        return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code()
                                                       : std::error_code(errno, std::generic_category());
      };
    }
    if (options_.targets.empty()) options_.targets = update_targets();
  }

  // Tries the feed addresses in order until one gives a parseable release; each failure overwrites
  // the last, so only the last address's error is reported when all fail.
  Result<std::optional<Update>> check() override {
    auto client = make_client(30s, 15s);
    if (!client) return fail(client.error());

    std::optional<Release> release;
    std::optional<Error> last_error;
    for (const auto& endpoint : config_.endpoints) {
      auto response = fetch_release(*client, endpoint);
      if (!response) {
        last_error = response.error();
        continue;
      }
      // 204 No Content means no update and ends the search at once, without trying later
      // addresses.
      if (response->status == 204) return std::optional<Update>{};
      if (!response->success()) {
        last_error = Error(std::string(kReleaseNotFound))
                         .caused_by(fmt::format("{} answered {}", endpoint, http::status_text(response->status)));
        continue;
      }
      auto parsed = parse_release(response->body);
      if (!parsed) {
        last_error = Error(std::string(kReleaseNotFound)).caused_by(parsed.error());
        continue;
      }
      release = std::move(*parsed);
      break;
    }
    // With no addresses configured, the generic message is returned.
    if (!release) return fail(last_error ? *last_error : Error(std::string(kReleaseNotFound)));

    // E.g. release 1.3.0 against a running 1.2.9 gives a positive order and an update; an equal or
    // older release gives none.
    const auto order = compare_versions(release->version, config_.current_version);
    if (!order)
      return fail(
          fmt::format("the running version {} is not a semantic version", json(config_.current_version).dump()));
    if (*order <= 0) return std::optional<Update>{};

    // Targets are tried in order of preference; the first one present in `platforms` wins, and a
    // present but malformed entry fails instead of falling through to the next target.
    for (const auto& target : options_.targets) {
      if (!release->platforms.is_object()) break;
      auto it = release->platforms.find(target);
      if (it == release->platforms.end()) continue;
      const json& entry = *it;
      if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
          !entry["signature"].is_string()) {
        return fail(Error(std::string(kReleaseNotFound))
                        .caused_by(fmt::format("`platforms.{}` needs the texts `url` and `signature`", target)));
      }
      Update update;
      update.version = release->version;
      update.notes = release->notes;
      update.pub_date = release->pub_date;
      update.target = target;
      update.url = entry["url"].get<std::string>();
      update.signature = entry["signature"].get<std::string>();
      return std::optional<Update>(std::move(update));
    }
    return fail(fmt::format("None of the fallback platforms `{}` were found in the response `platforms` object",
                            debug_list(options_.targets)));
  }

  // The key and signature are decoded first; on_chunk sees each received piece, on_finish is
  // called once the transfer succeeded, and install runs only on a package that passed
  // verification.
  Status download_and_install(const Update& update, const ChunkCallback& on_chunk,
                              const FinishCallback& on_finish) override {
    // Both are checked before the download: a package that can never be
    // verified is not worth fetching.
    auto key = public_key();
    if (!key) return fail(key.error());
    auto signature = decode_signature(update.signature);
    if (!signature) return fail(signature.error());

    auto package = download(update.url, on_chunk);
    if (!package) return fail(package.error());
    // on_finish marks the end of the transfer, not of the update: verification and install can
    // still fail after it.
    on_finish();

    if (auto st = minisign::verify(*key, *signature, *package); !st) return st;
    return install(*package, options_.executable, options_.replace);
  }

  Status restart() override { return options_.restart(options_.executable); }

 private:
  // E.g. "Vellora/1.2.0" for the running version 1.2.0.
  std::string user_agent() const { return "Vellora/" + config_.current_version; }

  // Redirects are followed; `schemes` allows https only unless plain_http is set for loopback
  // tests.
  Result<http::Client> make_client(std::chrono::milliseconds timeout, std::chrono::milliseconds connect) const {
    http::ClientOptions client_options;
    client_options.timeout = timeout;
    client_options.connect_timeout = connect;
    client_options.follow_redirects = true;
    client_options.use_proxy = options_.use_proxy;
    client_options.schemes = options_.plain_http ? http::Schemes::HttpOrHttps : http::Schemes::HttpsOnly;
    return http::Client::create(client_options);
  }

  // The answer of one feed address, its body read up to kMaxReleaseBytes.
  Result<http::Response> fetch_release(http::Client& client, const std::string& endpoint) const {
    http::Request request;
    request.url = endpoint;
    request.headers = {{"Accept", "application/json"}, {"User-Agent", user_agent()}};
    http::Response response;
    bool too_large = false;
    // Refuses a body whose announced Content-Length passes the limit, and also one that grows past
    // it without announcing, e.g. a 5 MiB answer with no length.
    const http::BodySink sink = [&](std::string_view piece) {
      const auto announced = content_length(response);
      if ((announced && *announced > kMaxReleaseBytes) || response.body.size() + piece.size() > kMaxReleaseBytes) {
        too_large = true;
        return false;
      }
      response.body.append(piece);
      return true;
    };
    auto st = client.stream(request, sink, response);
    // too_large is read before `st`: refusing in the sink makes the stream fail, and that generic
    // error would hide the reason.
    if (too_large) {
      return fail(Error(std::string(kReleaseNotFound))
                      .caused_by(fmt::format("{} answered more than {} MiB", endpoint, kMaxReleaseBytes >> 20)));
    }
    if (!st) return fail(st.error());
    return response;
  }

  // config_.pubkey is Base64 text whose decoded form minisign::decode_public_key parses.
  Result<minisign::PublicKey> public_key() const {
    auto text = minisign::base64_decode(config_.pubkey);
    if (!text) return fail(std::string(minisign::kInvalidEncoding));
    return minisign::decode_public_key(*text);
  }

  static Result<minisign::Signature> decode_signature(const std::string& field) {
    auto text = minisign::base64_decode(field);
    if (!text) {
      return fail(
          "The release's `signature` is not valid Base64. It must hold the contents of the signature file "
          "(.sig) that the bundler wrote next to the update package.");
    }
    return minisign::decode_signature(*text);
  }

  // Reads the whole package into memory, since minisign::verify and install work on it as one
  // string.
  Result<std::string> download(const std::string& url, const ChunkCallback& on_chunk) const {
    // Packages are tens of megabytes: an hour is plenty, and a connection
    // that stays silent fails long before.
    auto client = make_client(1h, 30s);
    if (!client) return fail(client.error());

    http::Request request;
    request.url = url;
    request.stall_limit = options_.stall_limit;
    request.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", user_agent()}};
    http::Response response;
    std::string package;
    bool too_large = false;
    bool started = false;
    std::optional<std::uint64_t> total;
    const http::BodySink sink = [&](std::string_view piece) {
      if (!started) {
        started = true;
        if (!response.success()) return false;  // no download of an error page
        total = content_length(response);
        // An announced length over the limit stops the transfer at the first piece, before any
        // byte is kept.
        if (total && *total > kMaxPackageBytes) too_large = true;
      }
      // Bytes actually received are counted too, so an answer without a Content-Length still stops
      // past 512 MiB.
      if (too_large || package.size() + piece.size() > kMaxPackageBytes) {
        too_large = true;
        return false;
      }
      package.append(piece);
      // `total` is empty when the server announced no length, so on_chunk must cope with an
      // unknown total.
      on_chunk(piece.size(), total);
      return true;
    };
    auto st = client->stream(request, sink, response);
    // A non-zero failing status is reported before the stream's error, so an error page gives its
    // status rather than the failure caused by the refusing sink.
    if (response.status != 0 && !response.success()) {
      return fail(fmt::format("Download request failed with status: {}", http::status_text(response.status)));
    }
    if (too_large) return fail(fmt::format("the update package is larger than {} MiB", kMaxPackageBytes >> 20));
    if (!st) return fail(st.error());
    return package;
  }

  UpdaterConfig config_;
  UpdaterOptions options_;
};

// Hands out updaters with every option at its default.
class LinuxUpdaters final : public UpdaterBackend {
 public:
  std::shared_ptr<Updater> make_updater(UpdaterConfig config) override { return create_updater(std::move(config)); }
};

}  // namespace

std::shared_ptr<Updater> create_updater(UpdaterConfig config, UpdaterOptions options) {
  return std::make_shared<LinuxUpdater>(std::move(config), std::move(options));
}

// A function-local static: one backend for the process, built at the first call.
UpdaterBackend& updater_backend() {
  static LinuxUpdaters updaters;
  return updaters;
}

}  // namespace vellora::platform::linux
