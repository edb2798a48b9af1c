/*
 * Runs wants_background over a table of argument vectors and expects true only where an entry
 * after the first equals "--background" byte for byte, at whatever position it stands.
 */
#include "desktop/app/window.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick_app {
namespace {

TEST(WantsBackgroundTest, OnlyTheExactArgumentCounts) {
  struct Case {
    std::vector<const char*> argv;
    bool background;
  };
  // The near misses differ by case, a suffix, one dash or a trailing space, so a prefix or
  // case-blind comparison would fail here.
  const Case cases[] = {
      {{"tarnwick-app"}, false},
      {{"tarnwick-app", "--background"}, true},
      {{"tarnwick-app", "--x", "--background", "--y"}, true},
      {{"tarnwick-app", "--x", "--background"}, true},
      {{"tarnwick-app", "--Background"}, false},
      {{"tarnwick-app", "--background=1"}, false},
      {{"tarnwick-app", "-background"}, false},
      {{"tarnwick-app", "--background "}, false},
      // The program path is not an argument.
      {{"--background"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wants_background(static_cast<int>(c.argv.size()), c.argv.data()), c.background)
        << c.argv.back();
  }
}

}  // namespace
}  // namespace tarnwick_app
