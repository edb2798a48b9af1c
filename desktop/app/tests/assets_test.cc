/*
 * Checks the page's embedded files: lookup by path, decompression, and the content type taken from
 * a path's extension. The first two tests read the page built into the program, so they depend on
 * its content.
 */
#include "desktop/app/assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwick_app {
namespace {

using ::testing::HasSubstr;

TEST(AssetsTest, TheEmbeddedPageDecompressesToItsFiles) {
  const EmbeddedAsset* index = find_asset(page_assets(), "/index.html");
  ASSERT_NE(index, nullptr);
  auto html = decompress_asset(*index);
  ASSERT_TRUE(html) << html.error();
  EXPECT_THAT(*html, HasSubstr("<title>Tarnwick</title>"));
  EXPECT_EQ(html->size(), index->size);

  const EmbeddedAsset* logo = find_asset(page_assets(), "/logo.png");
  ASSERT_NE(logo, nullptr);
  auto png = decompress_asset(*logo);
  ASSERT_TRUE(png) << png.error();
  // A PNG file starts with the byte 0x89, so the letters stand at offsets 1 to 3.
  EXPECT_EQ(png->substr(1, 3), "PNG");

  EXPECT_EQ(find_asset(page_assets(), "/missing.js"), nullptr);
  // The leading slash is part of the key.
  EXPECT_EQ(find_asset(page_assets(), "index.html"), nullptr);
}

TEST(AssetsTest, ADamagedStreamIsAnError) {
  const EmbeddedAsset* index = find_asset(page_assets(), "/index.html");
  ASSERT_NE(index, nullptr);
  std::string cut(index->brotli.substr(0, index->brotli.size() / 2));
  EXPECT_FALSE(decompress_asset(EmbeddedAsset{index->path, cut, index->size}));
  // The stream is whole here but the recorded size is one byte too large: a size that does not
  // match is an error too.
  EXPECT_FALSE(decompress_asset(EmbeddedAsset{index->path, index->brotli, index->size + 1}));
}

TEST(AssetsTest, ContentTypesFollowTheExtension) {
  EXPECT_EQ(content_type_of("/index.html"), "text/html");
  EXPECT_EQ(content_type_of("/assets/index-SAgXnGGn.js"), "text/javascript");
  EXPECT_EQ(content_type_of("/assets/index-DjS39ZOQ.css"), "text/css");
  EXPECT_EQ(content_type_of("/logo.png"), "image/png");
  EXPECT_EQ(content_type_of("/README"), "application/octet-stream");
}

}  // namespace
}  // namespace tarnwick_app
