/*
 * Drives the framer with strings in place of reads, checking how it cuts lines and how it limits
 * total input. The allowance counts line feeds as well as text, and reaching it ends the input
 * just as an empty chunk does.
 */
#include "platform/line_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick_platform {
namespace {

// Feeds `chunks` as reads would deliver them (an empty chunk ends the input)
// and collects every line the framer gives.
std::vector<std::string> frame(size_t allowance, const std::vector<std::string>& chunks) {
  LineFramer framer(allowance);
  std::vector<std::string> lines;
  for (const auto& chunk : chunks) {
    framer.feed(chunk);
    // One chunk may complete several lines, so the framer is drained before the next feed.
    while (auto line = framer.next_line()) {
      lines.push_back(*line);
    }
  }
  return lines;
}

TEST(LineFramer, SplitsLinesAcrossAndWithinReads) {
  struct Case {
    const char* what;
    size_t allowance;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // With an allowance of 5, "abc\ndefgh\n" counts as "abc\nd", and the cut-off "d" still comes out
  // as a line. With 4 the allowance ends right after the line feed, and no empty line follows.
  for (const auto& c : std::vector<Case>{
           {"two in one read", 100, {"a\nb\n"}, {"a", "b"}},
           {"one across reads", 100, {"ab", "c", "d\n"}, {"abcd"}},
           {"empty lines", 100, {"\n\n"}, {"", ""}},
           {"carriage return kept", 100, {"a\r\n"}, {"a\r"}},
           {"last line at the end", 100, {"a\nrest", ""}, {"a", "rest"}},
           {"nothing after the last line end", 100, {"a\n", ""}, {"a"}},
           {"no input", 100, {""}, {}},
           {"cut at the allowance", 5, {"abc\ndefgh\n"}, {"abc", "d"}},
           {"allowance ends on a line end", 4, {"abc\nd"}, {"abc"}},
           {"nothing read after the end", 100, {"a", "", "b\n"}, {"a"}},
       }) {
    EXPECT_EQ(frame(c.allowance, c.chunks), c.lines) << c.what;
  }
}

TEST(LineFramer, AsksForNoMoreThanTheAllowanceLeft) {
  LineFramer framer(10000);
  EXPECT_EQ(framer.next_read_size(8192), 8192u);
  framer.feed(std::string(8192, 'x'));
  // 8192 of the 10000 bytes are used, so 1808 remain although 8192 are asked for.
  EXPECT_EQ(framer.next_read_size(8192), 1808u);
  framer.feed(std::string(1808, 'x'));
  EXPECT_TRUE(framer.ended());
  EXPECT_EQ(framer.next_read_size(8192), 0u);
  EXPECT_EQ(framer.next_line(), std::string(10000, 'x'));
  EXPECT_EQ(framer.next_line(), std::nullopt);
}

}  // namespace
}  // namespace tarnwick_platform
