/*
 * Serves bundled files stored Brotli-compressed. AssetTable::get finds an entry by exact key and
 * runs it through brotli_decompress, which streams the whole input through a fixed buffer.
 * mime_type_for picks a content type from the path's extension.
 */
#include "platform/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace vellora::platform {

// Linear scan in which the first matching key wins; nothing is cached, so every get decompresses
// again.
Result<std::string> AssetTable::get(std::string_view key) const {
  for (const auto& a : assets_) {
    if (a.key != key) continue;
    auto data = brotli_decompress(a.brotli);
    if (!data) return fail(Error("asset " + std::string(key) + " cannot be read").caused_by(data.error()));
    return data;
  }
  return fail("asset not found: " + std::string(key));
}

Result<std::string> brotli_decompress(std::span<const std::uint8_t> data) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return fail("out of memory");
  std::string out;
  std::array<std::uint8_t, 16384> buffer{};
  // The whole input is available from the start, so a decoder asking for more input means the
  // stream is cut short.
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  while (true) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The chunk's output is appended before the result is examined, so bytes produced by the
    // final, successful call are kept.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes left over after a complete stream are an error rather than being ignored.
        if (available_in != 0) return fail("data after the end of the Brotli stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return fail("truncated Brotli stream");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return fail(std::string("damaged Brotli stream: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

std::string mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // An extension counts only if the last dot follows the last slash. "dir.v2/readme" falls through
  // to octet-stream, "Index.HTML" lowercases to ".html", and an extension missing from the table,
  // such as ".gz", also falls through.
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : types) {
      if (e == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

}  // namespace vellora::platform
