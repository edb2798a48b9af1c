/*
 * Renders texts as QR codes and judges them by the SVG text alone. Literals pin the start and end
 * of the document, while dark_modules turns the path back into coordinates that can be held
 * against the finder pattern and the symbol's size. The other cases probe the byte limit and
 * unusual bytes.
 */
#include "desktop/app/qr_svg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>

namespace tarnwick_app {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// The dark modules the path draws, as (row, column) inside the symbol, after
// checking that the path holds nothing but u-by-u squares.
std::set<std::pair<int, int>> dark_modules(const std::string& svg, int u) {
  std::set<std::pair<int, int>> dark;
  std::string path = svg.substr(svg.find(" d=\"") + 4);
  path = path.substr(0, path.find('"'));
  std::size_t at = 0;
  while (at < path.size()) {
    int x = 0, y = 0, h = 0, v = 0, x2 = 0, y2 = 0, used = 0;
    // %n stores how many characters were read and is not counted in the return value, so a full
    // square gives 6. For M36 36h9v9H36V36 `used` becomes 16, where the next M stands.
    if (std::sscanf(path.c_str() + at, "M%d %dh%dv%dH%dV%d%n", &x, &y, &h, &v, &x2, &y2, &used) !=
        6) {
      // `used` is still 0 here, so going on would read the same spot for ever.
      ADD_FAILURE() << "not a square at: " << path.substr(at, 40);
      break;
    }
    EXPECT_EQ(h, u);
    EXPECT_EQ(v, u);
    EXPECT_EQ(x2, x);
    EXPECT_EQ(y2, y);
    EXPECT_EQ(x % u, 0);
    EXPECT_EQ(y % u, 0);
    // The path gives x first, the set row first. The 4 takes off the light margin: x = 45 with u =
    // 9 is column 45 / 9 - 4 = 1.
    dark.emplace(y / u - 4, x / u - 4);
    at += static_cast<std::size_t>(used);
  }
  return dark;
}

TEST(QrSvgTest, EmptyTextGivesAVersionOneDocumentInTheExactForm) {
  auto svg = qr_svg("");
  ASSERT_TRUE(svg) << svg.error();
  EXPECT_THAT(*svg, StartsWith("<?xml version=\"1.0\" standalone=\"yes\"?>"
                               "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" "
                               "width=\"261\" height=\"261\" viewBox=\"0 0 261 261\" "
                               "shape-rendering=\"crispEdges\">"
                               "<rect x=\"0\" y=\"0\" width=\"261\" height=\"261\" fill=\"#fff\"/>"
                               "<path fill=\"#000\" d=\"M36 36h9v9H36V36M45 36h9v9H45V36"));
  EXPECT_THAT(*svg, EndsWith("\"/></svg>"));
  auto dark = dark_modules(*svg, 9);
  // The top-left finder pattern: a dark 7x7 ring, a light ring, a dark 3x3 core.
  for (int row = 0; row < 7; ++row) {
    for (int column = 0; column < 7; ++column) {
      bool ring = row == 0 || row == 6 || column == 0 || column == 6;
      bool core = row >= 2 && row <= 4 && column >= 2 && column <= 4;
      EXPECT_EQ(dark.count({row, column}) == 1, ring || core) << row << "," << column;
    }
  }
  // Version 1 has 21 modules a side; with a margin of 4 on both sides that is 29 * 9 = 261.
  for (auto [row, column] : dark) {
    EXPECT_LT(row, 21);
    EXPECT_LT(column, 21);
  }
}

TEST(QrSvgTest, TheLimitCountsBytes) {
  struct Case {
    std::string text;
    bool accepted;
  };
  std::string two_byte = "\xc3\xa9";  // é
  std::string times_1024, times_1025;
  for (int i = 0; i < 1024; ++i) {
    times_1024 += two_byte;
  }
  // 1,024 characters make 2,048 bytes and pass; one more makes 2,050 and fails.
  times_1025 = times_1024 + two_byte;
  const Case cases[] = {
      {std::string(2048, 'a'), true},
      {std::string(2049, 'a'), false},
      {times_1024, true},
      {times_1025, false},
  };
  for (const Case& c : cases) {
    auto svg = qr_svg(c.text);
    EXPECT_EQ(svg.has_value(), c.accepted) << c.text.size() << " bytes";
    if (!c.accepted) {
      EXPECT_EQ(svg.error(), "error.too_large");
    }
  }
}

TEST(QrSvgTest, LargeSymbolsUseSmallerModules) {
  // 2,048 bytes that only byte mode can carry need version 38 (169 modules):
  // c = 177, u = 2, side 354.
  std::string text(2048, '\xff');
  auto svg = qr_svg(text);
  ASSERT_TRUE(svg) << svg.error();
  EXPECT_THAT(*svg, ::testing::HasSubstr("width=\"354\" height=\"354\" viewBox=\"0 0 354 354\""));
  auto dark = dark_modules(*svg, 2);
  for (auto [row, column] : dark) {
    EXPECT_LT(row, 169);
    EXPECT_LT(column, 169);
  }
}

TEST(QrSvgTest, TextWithANulByteIsEncoded) {
  // The length is given because a string built from the bare literal would end at the NUL.
  auto svg = qr_svg(std::string("a\0b", 3));
  ASSERT_TRUE(svg) << svg.error();
  EXPECT_THAT(*svg, ::testing::HasSubstr("width=\"261\""));
}

}  // namespace
}  // namespace tarnwick_app
