/*
 * Fetches the model manifest and downloads a model file, resuming where it can. resolve gets
 * manifest.json from the maker host, up to 4 MiB. It parses the file strictly: no NUL byte, valid
 * UTF-8, no duplicate keys and exact member types. If any step fails, it falls back to the
 * caller's id, URL and size. download_with_resume writes into a ".part" file beside the
 * destination and continues from that file's length when the server answers 206. It then checks
 * the length and, when given, the SHA-256, and only then renames the file into place.
 */
#include "shell/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fd.h"
#include "core/http.h"
#include "core/text.h"
#include "shell/hosts.h"

namespace vellora::download {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A manifest lists four models; anything this large is not one.
constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;

// ---- the manifest ----

bool read_string(const json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

template <class N>
bool read_unsigned(const json& value, N& out) {
  // Negative numbers are number_integer, fractions and exponents
  // number_float: both are the wrong type.
  if (!value.is_number_unsigned()) return false;
  const auto n = value.get<std::uint64_t>();
  // The bound is checked against the target type: with N as std::uint32_t, 4294967296 is refused
  // instead of wrapping.
  if (n > std::numeric_limits<N>::max()) return false;
  out = static_cast<N>(n);
  return true;
}

// The members of a record, in key order, as readers of one value each.
template <class Record>
struct Member {
  std::string_view key;
  bool (*read)(const json&, Record&);
};

// An object with every member once (duplicates were refused while parsing)
// and unknown keys skipped, or an array of exactly the members' values.
template <class Record, std::size_t N>
std::optional<Record> read_record(const json& value, const std::array<Member<Record>, N>& members) {
  Record record;
  if (value.is_array()) {
    // The array form is positional: an entry must be exactly five values, in the order id, file,
    // size, sha256, url.
    if (value.size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) {
      if (!members[i].read(value[i], record)) return std::nullopt;
    }
    return record;
  }
  if (!value.is_object()) return std::nullopt;
  std::array<bool, N> present{};
  for (const auto& [key, member_value] : value.items()) {
    for (std::size_t i = 0; i < N; ++i) {
      // Each key is compared with every member's name; a key that matches none is skipped.
      if (members[i].key != key) continue;
      if (!members[i].read(member_value, record)) return std::nullopt;
      present[i] = true;
    }
  }
  // A missing member fails the whole record, so an object lacking "sha256" is not an entry.
  for (bool p : present) {
    if (!p) return std::nullopt;
  }
  return record;
}

const std::array<Member<ManifestEntry>, 5> kEntryMembers = {{
    {"id", [](const json& v, ManifestEntry& e) { return read_string(v, e.id); }},
    {"file", [](const json& v, ManifestEntry& e) { return read_string(v, e.file); }},
    {"size", [](const json& v, ManifestEntry& e) { return read_unsigned(v, e.size); }},
    {"sha256", [](const json& v, ManifestEntry& e) { return read_string(v, e.sha256); }},
    {"url", [](const json& v, ManifestEntry& e) { return read_string(v, e.url); }},
}};

bool read_models(const json& value, Manifest& manifest) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    auto entry = read_record(item, kEntryMembers);
    // One bad entry rejects the whole manifest, not only that entry.
    if (!entry) return false;
    manifest.models.push_back(std::move(*entry));
  }
  return true;
}

const std::array<Member<Manifest>, 3> kManifestMembers = {{
    {"version", [](const json& v, Manifest& m) { return read_unsigned(v, m.version); }},
    {"updated", [](const json& v, Manifest& m) { return read_string(v, m.updated); }},
    {"models", read_models},
}};

// ---- files ----

std::optional<std::uint64_t> file_length(const fs::path& path) {
  struct stat st {};
  // A failed stat, such as when no ".part" file exists yet, gives none; the caller then starts at
  // offset 0.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// A failed unlink is ignored, including when the file does not exist.
void remove_ignoring_failure(const fs::path& path) { ::unlink(path.c_str()); }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only ASCII letters are folded, which is enough for hex digests: "AB12" equals "ab12".
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::unexpected<Failure> failure(Error error, FailureKind kind = FailureKind::Other) {
  return std::unexpected(Failure{kind, std::move(error)});
}

std::unexpected<Failure> system_failure(int errnum) { return failure(Error(os_error_text(errnum))); }

}  // namespace

std::optional<Manifest> parse_manifest(std::string_view text) {
  // The parser takes a NUL byte for the end of the text, so whatever
  // followed it would pass unread; JSON text never holds one.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The DOM keeps the last of two equal keys; the parser's events see both.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  bool duplicate = false;
  // Returning true keeps every value. Each object start pushes a fresh key set, and a key that is
  // already in the innermost set marks the text as a duplicate.
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end: open_objects.pop_back(); break;
      case json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    return true;
  };
  // With exceptions off, a syntax error gives a discarded value instead of throwing.
  const json document = json::parse(text, watch, /*allow_exceptions=*/false);
  if (document.is_discarded() || duplicate) return std::nullopt;
  // The top level goes through the same record reader, so version, updated and models must all be
  // present.
  return read_record(document, kManifestMembers);
}

ManifestEntry resolve(std::string_view id, std::string_view fallback_url, std::uint64_t fallback_size) {
  // The fallback has an empty file name and digest; download_with_resume checks no digest when it
  // is given an empty one.
  const ManifestEntry fallback{std::string(id), "", fallback_size, "", std::string(fallback_url)};

  http::ClientOptions options;
  options.follow_redirects = true;
  options.schemes = hosts::transfer_rules().schemes();
  auto client = http::Client::create(options);
  if (!client) return fallback;
  http::Request request;
  request.url = hosts::maker_host() + "/manifest.json";
  request.timeout = std::chrono::seconds(15);
  std::string body;
  bool too_large = false;
  auto fetched = client->stream(
      request, [](const http::Response&) { return true; },
      [&](std::string_view piece) {
        // The cap is checked before appending, so the body never exceeds 4 MiB; stopping here ends
        // the stream early.
        if (body.size() + piece.size() > kMaxManifestBytes) {
          too_large = true;
          return false;
        }
        body.append(piece);
        return true;
      });
  // Any failed, stalled or oversized fetch returns the fallback silently; no error reaches the
  // caller.
  if (!fetched || *fetched != http::StreamEnd::Complete || too_large) return fallback;
  if (!text::is_valid_utf8(body)) return fallback;
  auto manifest = parse_manifest(body);
  if (!manifest) return fallback;
  for (auto& entry : manifest->models) {
    // The first entry with a matching id is used.
    if (entry.id == id) return std::move(entry);
  }
  return fallback;
}

std::uint64_t whole_percent(std::uint64_t part, std::uint64_t total) {
  if (total == 0) return 0;
  // The result is truncated: 999 of 1000 gives 99. A total of 0 gives 0, so nothing is divided by
  // zero.
  return static_cast<std::uint64_t>(static_cast<double>(part) / static_cast<double>(total) * 100.0);
}

fs::path partial_path(const fs::path& destination) {
  fs::path partial = destination;
  // "model.bin" becomes "model.part"; a name with no extension gains ".part".
  partial.replace_extension("part");
  return partial;
}

std::expected<DownloadOutcome, Failure> download_with_resume(const std::string& url, const fs::path& destination,
                                                             std::uint64_t expected_size,
                                                             const std::string& expected_sha256,
                                                             const Progress& progress, const CancelTest& cancelled) {
  const fs::path partial = partial_path(destination);
  std::uint64_t offset = file_length(partial).value_or(0);
  // A partial file longer than the expected size cannot be a prefix of it: expected 100, partial
  // 150 deletes the file and starts from 0. An expected size of 0 means unknown and skips this
  // check.
  if (expected_size != 0 && expected_size < offset) {
    remove_ignoring_failure(partial);
    offset = 0;
  }

  const hosts::TransferRules rules = hosts::transfer_rules();
  http::Request request;
  request.url = url;
  // libcurl's receive buffer is the one buffer each read fills.
  request.receive_buffer = kStreamBuffer;
  // The range is open-ended: offset 500 asks for "bytes=500-".
  if (offset != 0) request.headers.push_back({"Range", fmt::format("bytes={}-", offset)});
  // No limit for the whole transfer (a model takes as long as it takes), but
  // a silent connection must not hold the queue for ever.
  request.stall_limit = rules.stall_limit;

  http::ClientOptions options;
  options.follow_redirects = true;
  options.schemes = rules.schemes();
  auto client = http::Client::create(options);
  if (!client) return failure(client.error());

  UniqueFd file;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t last_percent = 0;
  // Why this side stopped the transfer, when it did.
  std::optional<Error> stopped;

  // Each read is preceded by the cancel test: the first in on_head, the
  // others after the write of the piece before; while a read waits for
  // data, the client asks it about once a second.
  auto keep_going = [&] {
    if (!cancelled()) return true;
    stopped = Error("cancelled");
    return false;
  };
  request.interrupted = [&] { return !keep_going(); };

  const http::HeadSink on_head = [&](const http::Response& response) {
    // Only a 206 answer to a range request continues the file. A 200 answer carries the whole
    // body, so the partial file is dropped and the file is truncated on open.
    if (response.status != 206 || offset == 0) {
      // The server starts over (or there was nothing to continue).
      remove_ignoring_failure(partial);
      offset = 0;
    }
    // With expected 1000 and offset 400, the rest is taken as 600 unless Content-Length says
    // otherwise. The total is then 1000; with no expected size it is offset plus that length.
    std::uint64_t content_length = expected_size > offset ? expected_size - offset : 0;
    if (auto header = response.header("Content-Length")) {
      if (auto n = text::parse_u64(*header)) content_length = *n;
    }
    total = expected_size != 0 ? expected_size : offset + content_length;

    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (offset != 0 ? O_APPEND : O_TRUNC);
    file.reset(::open(partial.c_str(), flags, 0666));
    if (!file || (offset != 0 && ::lseek(file.get(), 0, SEEK_END) < 0)) {
      stopped = Error(os_error_text(errno));
      return false;
    }
    downloaded = offset;
    // Starting from the resumed percentage, progress is reported only once it grows past the point
    // the earlier attempt reached.
    last_percent = whole_percent(offset, total);
    return keep_going();
  };

  const http::BodySink on_body = [&](std::string_view piece) {
    if (auto written = write_all(file.get(), piece); !written) {
      stopped = std::move(written.error());
      return false;
    }
    downloaded += piece.size();
    if (total != 0) {
      const std::uint64_t percent = whole_percent(downloaded, total);
      // Progress is reported only when the whole percent rises, so there are at most about a
      // hundred calls however small the pieces are.
      if (percent > last_percent) {
        progress(downloaded, total);
        last_percent = percent;
      }
    }
    return keep_going();
  };

  // A body cut short is no failure here: the size check below tells.
  auto streamed = client->stream(request, on_head, on_body);
  // Checked first: a cancel or a failed write is reported as itself, not as whatever the
  // interrupted client returns.
  if (stopped) return failure(std::move(*stopped));
  if (!streamed) return failure(std::move(streamed.error()));
  if (*streamed == http::StreamEnd::Stalled) {
    return failure(Error(fmt::format("indirme durdu: {} sn boyunca veri gelmedi (devam ettirilebilir)",
                                     rules.stall_limit.count())),
                   FailureKind::Stalled);
  }

  if (auto closed = file.close(); !closed) return failure(std::move(closed.error()));
  auto length = file_length(partial);
  if (!length) return system_failure(errno);

  // A total of 0 (no expected size, no Content-Length, no offset) skips the length check. A short
  // file is kept, so a later call can resume it.
  if (total != 0 && *length != total) {
    return failure(Error(fmt::format("eksik indirme: {}/{} bayt (devam ettirilebilir)", *length, total)),
                   FailureKind::Incomplete);
  }

  Verification verification = Verification::NoDigest;
  if (!expected_sha256.empty()) {
    auto digest = sha256_file(partial);
    if (!digest) return failure(std::move(digest.error()));
    if (!equal_ignoring_ascii_case(*digest, expected_sha256)) {
      // A digest mismatch deletes the partial file, so the next attempt starts fresh and does not
      // resume corrupt bytes.
      remove_ignoring_failure(partial);
      return failure(Error("SHA256 uyuşmadı — dosya silindi, yeniden deneyin"));
    }
    verification = Verification::Verified;
  }

  // The partial file sits in the destination's directory, so rename replaces any existing
  // destination in one step.
  if (::rename(partial.c_str(), destination.c_str()) != 0) return system_failure(errno);
  // The final call reports 100% even when the last whole-percent step was already sent.
  progress(total, total);
  // The offset returned tells how many bytes came from the earlier partial file.
  return DownloadOutcome{total, offset, verification};
}

Result<std::string> sha256_file(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(os_error_text(errno));
  auto buffer = std::make_unique_for_overwrite<char[]>(kHashBuffer);
  Sha256 hasher;
  while (true) {
    const ssize_t n = ::read(file.get(), buffer.get(), kHashBuffer);
    if (n < 0) {
      // A read interrupted by a signal is retried, not failed.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    hasher.update(buffer.get(), static_cast<std::size_t>(n));
  }
  return hasher.hex();
}

}  // namespace vellora::download
