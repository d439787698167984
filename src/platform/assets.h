// The embedded front-end: files compiled into the program as Brotli streams,
// keyed by their path under the page's root ("/index.html", "/app.js", …).
// The build turns a folder into a table with vellora_embed_assets()
// (cmake/EmbedAssets.cmake); the window serves each request from it,
// decompressed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vellora::platform {

struct Asset {
  std::string_view key;                   // "/index.html"
  std::span<const std::uint8_t> brotli;  // the compressed file
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::vector<Asset> assets) : assets_(std::move(assets)) {}

  const std::vector<Asset>& entries() const { return assets_; }
  // The file, decompressed. Errors: no such key, a damaged stream.
  Result<std::string> get(std::string_view key) const;

 private:
  std::vector<Asset> assets_;
};

// Decompresses one Brotli stream.
Result<std::string> brotli_decompress(std::span<const std::uint8_t> data);

// The MIME type for a path, by its extension ("text/html; charset=utf-8", …),
// "application/octet-stream" when unknown.
std::string mime_type_for(std::string_view path);

}  // namespace vellora::platform
