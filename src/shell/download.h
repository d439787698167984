// One model file fetched into the models folder: the manifest lookup, the
// resumable transfer into a partial file, the size and SHA-256 checks, and
// the move into place.
//
//   auto entry = download::resolve("turbo", catalogue_url, catalogue_size);
//   auto outcome = download::download_with_resume(entry.url, dest, entry.size, entry.sha256,
//                                                 on_progress, is_cancelled);
//   if (!outcome && outcome.error().kind != download::FailureKind::Other) ...  // resumable
//
// Everything runs on the calling thread and blocks until done; the progress
// callback and the cancel test are called on that thread too. The module
// knows nothing of the queue, the catalogue or the window's events.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "shell/sha256.h"

namespace vellora::download {

// One model as the maker's manifest describes it.
struct ManifestEntry {
  std::string id;
  std::string file;     // read, not used: the destination comes from the catalogue
  std::uint64_t size = 0;  // 0: unknown
  std::string sha256;   // hexadecimal, either case; empty: none
  std::string url;

  bool operator==(const ManifestEntry&) const = default;
};

// manifest.json on the maker's host.
struct Manifest {
  std::uint32_t version = 0;  // read, not used
  std::string updated;        // read, not used
  std::vector<ManifestEntry> models;

  bool operator==(const Manifest&) const = default;
};

// The strict reading of a manifest: every key required, none twice, each of
// its type; unknown keys skipped; each object may also be written as an
// array of its values in key order. None when the text is not such a
// manifest.
std::optional<Manifest> parse_manifest(std::string_view text);

// The manifest's entry for `id`, fetched anew from the maker's host with a
// 15-second limit; without a usable manifest or entry, the fallback entry
// {id, "", fallback size, "", fallback url}. Never fails, reports nothing.
ManifestEntry resolve(std::string_view id, std::string_view fallback_url, std::uint64_t fallback_size);

enum class Verification {
  Verified,  // the digest was known and matched
  NoDigest,  // no digest was known
};

struct DownloadOutcome {
  std::uint64_t total = 0;         // the size checked against (0: unknown)
  std::uint64_t resumed_from = 0;  // bytes of the partial file that were kept
  Verification verification = Verification::NoDigest;

  bool operator==(const DownloadOutcome&) const = default;
};

enum class FailureKind {
  // The file ended shorter or longer than its known size; its partial file
  // stays so that the next attempt continues it.
  Incomplete,
  // No byte arrived for the stall limit (hosts::TransferRules); the partial
  // file stays as well.
  Stalled,
  Other,
};

struct Failure {
  FailureKind kind = FailureKind::Other;
  Error error;
};

using Progress = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;
using CancelTest = std::function<bool()>;

// The body is read through one buffer of this size.
inline constexpr std::size_t kStreamBuffer = 256 * 1024;
// Files are hashed through one buffer of this size.
inline constexpr std::size_t kHashBuffer = 1024 * 1024;

// How many whole percent of `total` `part` is; 0 when the total is unknown (0).
std::uint64_t whole_percent(std::uint64_t part, std::uint64_t total);

// The partial file of a destination: its extension replaced by "part".
std::filesystem::path partial_path(const std::filesystem::path& destination);

// Fetches `url` into the partial file of `destination`, continuing it with a
// "Range" request when it exists, checks its size (when `expected_size` is
// not 0) and its SHA-256 digest (when `expected_sha256` is not empty), and
// renames it to `destination`. `progress` is called at most once per whole
// percent and once at the end with (total, total); `cancelled` is asked
// before each read, and about once a second while a read waits for data,
// and stops the transfer with "cancelled". Only the addresses that
// hosts::transfer_rules() allow are fetched (redirects included), and a
// transfer silent for its stall limit fails as FailureKind::Stalled.
std::expected<DownloadOutcome, Failure> download_with_resume(const std::string& url,
                                                             const std::filesystem::path& destination,
                                                             std::uint64_t expected_size,
                                                             const std::string& expected_sha256,
                                                             const Progress& progress, const CancelTest& cancelled);

// The file's SHA-256 digest as 64 lower-case hexadecimal digits, read
// through one 1 MiB buffer. The error is the system's description.
Result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace vellora::download
