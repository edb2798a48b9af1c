// The page's files, compiled into the program as brotli streams.
//
// A generated source file of the program defines the table; the window serves
// each file under its path, decompressed.

#ifndef TARNWICK_APP_ASSETS_H_
#define TARNWICK_APP_ASSETS_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tarnwick_app {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html", "/assets/index-….js"
  std::string_view brotli;
  std::size_t size = 0;  // bytes once decompressed
};

// The page's files of this program; defined by its generated asset file.
std::span<const EmbeddedAsset> page_assets();

// The asset at `path`, or nullptr.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path);

// The asset's bytes; fails when the stream is damaged.
tl::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset);

// The content type that the path's extension names.
std::string_view content_type_of(std::string_view path);

}  // namespace tarnwick_app

#endif  // TARNWICK_APP_ASSETS_H_
