#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick_platform {
namespace {

TEST(ValidUtf8, AcceptsWellFormedText) {
  for (std::string text : std::vector<std::string>{
           "", "plain ascii", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\x9f\xbf",
           "\xee\x80\x80", "\xf4\x8f\xbf\xbf", std::string(1, '\0')}) {
    EXPECT_TRUE(valid_utf8(text)) << testing::PrintToString(text);
  }
}

TEST(ValidUtf8, RefusesMalformedText) {
  for (std::string text : std::vector<std::string>{
           "\x80",              // continuation without a lead
           "\xc3",              // cut sequence
           "a\xe2\x82",         // cut at the end
           "\xc0\xaf",          // overlong "/"
           "\xe0\x80\xaf",      // overlong three bytes
           "\xf0\x80\x80\xaf",  // overlong four bytes
           "\xed\xa0\x80",      // surrogate
           "\xf4\x90\x80\x80",  // above U+10FFFF
           "\xff", "\xfe",
           "\xc3\x28",  // bad continuation
       }) {
    EXPECT_FALSE(valid_utf8(text)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace tarnwick_platform
