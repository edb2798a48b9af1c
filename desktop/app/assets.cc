/*
 * Looks up the page's embedded files by exact path, unpacks them and derives their content type
 * from the path's ending. The functions share no state; a lookup returns a pointer into the
 * caller's table, valid as long as that table.
 */
#include "desktop/app/assets.h"

#include <brotli/decode.h>

namespace tarnwick_app {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  for (const EmbeddedAsset& asset : assets) {
    if (asset.path == path) {
      return &asset;
    }
  }
  return nullptr;
}

tl::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset) {
  // The buffer has the declared size, and the decoder takes its capacity from size and then
  // overwrites it with the bytes written.
  std::string bytes(asset.size, '\0');
  std::size_t size = bytes.size();
  auto result = BrotliDecoderDecompress(asset.brotli.size(),
                                        reinterpret_cast<const uint8_t*>(asset.brotli.data()),
                                        &size, reinterpret_cast<uint8_t*>(bytes.data()));
  // A stream that is too long fails in the decoder; one that is too short succeeds there and is
  // caught by the size.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
    return tl::unexpected("damaged embedded file " + std::string(asset.path));
  }
  return bytes;
}

std::string_view content_type_of(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"}, {".css", "text/css"},
      {".png", "image/png"},    {".svg", "image/svg+xml"},  {".json", "application/json"},
      {".woff2", "font/woff2"}, {".ico", "image/x-icon"},
  };
  for (const Type& type : kTypes) {
    // The length check keeps the subtraction from wrapping on paths shorter than the extension.
    // Matching is case-sensitive, so ".PNG" falls through to the default.
    if (path.size() >= type.extension.size() &&
        path.substr(path.size() - type.extension.size()) == type.extension) {
      return type.content_type;
    }
  }
  return "application/octet-stream";
}

}  // namespace tarnwick_app
