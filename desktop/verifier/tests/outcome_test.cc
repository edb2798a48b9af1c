/*
 * Pins the exact bytes that the verifier's caller reads: result_exit and error_exit each build one
 * JSON line ending in a newline, with exit code 0 or 2. The goal id cases run valid_goal_id and
 * checked_outcome side by side, since both must accept the same ids.
 */
#include "desktop/verifier/outcome.h"

#include <gtest/gtest.h>

namespace tarnwick_verifier {
namespace {

TEST(ResultLineTest, KeysInAlphabeticalOrderWithExitZero) {
  VerifyOutcome outcome{"squats-1", VerifierMethod::kPoseReps, true, 100, 0};
  // The newline stands in an ordinary literal because a raw string would keep the backslash and
  // the n as two characters.
  EXPECT_EQ(result_exit(outcome),
            (Exit{R"({"approved":true,"goal_id":"squats-1","method":"PoseReps","minutes":0,)"
                  R"("score":100})"
                  "\n",
                  0}));
  outcome = {"read", VerifierMethod::kReadingPresence, false, 96, 29};
  EXPECT_EQ(result_exit(outcome).line,
            R"({"approved":false,"goal_id":"read","method":"ReadingPresence","minutes":29,)"
            R"("score":96})"
            "\n");
}

TEST(ErrorLineTest, EscapesTheMessageAsJson) {
  struct Case {
    std::string message;
    const char* line;
  };
  const Case cases[] = {
      {"no camera", "{\"error\":\"no camera\"}\n"},
      {"say \"hi\" \\ now", R"({"error":"say \"hi\" \\ now"})"
                            "\n"},
      {"two\nlines\tand\x01", R"({"error":"two\nlines\tand\u0001"})"
                              "\n"},
      // An engine's message that is not UTF-8 still gives one valid line.
      {"bad \xff byte", "{\"error\":\"bad \xEF\xBF\xBD byte\"}\n"},
  };
  for (const Case& c : cases) {
    Exit exit = error_exit(c.message);
    EXPECT_EQ(exit.line, c.line);
    EXPECT_EQ(exit.code, 2);
  }
}

TEST(GoalIdTest, OneToThirtyTwoOfLowerCaseDigitsAndDash) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Lengths 32 and 33 lie on either side of the limit. The last id holds a two-byte UTF-8 letter,
  // which is refused like any other character outside the set.
  const Case cases[] = {
      {"read-1", true},
      {std::string(32, 'z'), true},
      {"0-9", true},
      {"", false},
      {std::string(33, 'a'), false},
      {"Read", false},
      {"read_1", false},
      {"read 1", false},
      {"r\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_goal_id(c.id), c.valid) << c.id;
    auto checked = checked_outcome({c.id, VerifierMethod::kPoseReps, true, 100, 0});
    EXPECT_EQ(checked.has_value(), c.valid) << c.id;
    if (!c.valid) {
      EXPECT_EQ(checked.error(), "invalid goal");
    }
  }
}

}  // namespace
}  // namespace tarnwick_verifier
