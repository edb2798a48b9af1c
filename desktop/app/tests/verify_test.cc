#include "desktop/app/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tarnwick_app {
namespace {

using namespace std::chrono_literals;

// Reading minutes are clamped to 1 through 600, while pose ignores them and uses 20. Each expected
// limit equals ten minutes plus one minute per unit of target: 45 gives 2,700,000 + 600,000 =
// 3,300,000 ms, and pose's 20 gives 1,200,000 + 600,000 = 1,800,000 ms.
TEST(PlanVerificationTest, MapsMethodsTargetsAndLimits) {
  struct Case {
    const char* method;
    std::uint16_t minutes;
    const char* verifier_method;
    std::uint16_t target;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"reading_presence", 0, "reading", 1, 660'000ms},
      {"reading_presence", 45, "reading", 45, 3'300'000ms},
      {"reading_presence", 601, "reading", 600, 36'600'000ms},
      {"pose_reps", 45, "pose", 20, 1'800'000ms},
  };
  for (const Case& c : cases) {
    auto run = plan_verification("read-1", c.method, c.minutes);
    // Must be an ASSERT, because the lines below dereference the plan.
    ASSERT_TRUE(run) << c.method;
    EXPECT_EQ(run->method, c.verifier_method);
    EXPECT_EQ(run->target, c.target);
    EXPECT_EQ(run->limit, c.limit);
  }
}

// The row with both a bad id and an unknown method expects verify.unavailable, which pins the
// order of the two checks. PoseReps is refused here because it is the name used in results, not
// the one used in requests.
TEST(PlanVerificationTest, RefusesMethodsBeforeGoalIds) {
  struct Case {
    std::string goal_id;
    const char* method;
    const char* error;
  };
  const Case cases[] = {
      {"g1", "PoseReps", "verify.unavailable"},
      {"g1", "focus_session", "verify.unavailable"},
      {"Bad Id", "Pose", "verify.unavailable"},
      {std::string(33, 'a'), "pose_reps", "verify.invalid_goal"},
      {"", "pose_reps", "verify.invalid_goal"},
      {"Read-1", "pose_reps", "verify.invalid_goal"},
      {"read 1", "reading_presence", "verify.invalid_goal"},
      {"read_1", "reading_presence", "verify.invalid_goal"},
  };
  for (const Case& c : cases) {
    auto run = plan_verification(c.goal_id, c.method, 10);
    ASSERT_FALSE(run) << c.goal_id << " " << c.method;
    EXPECT_EQ(run.error(), c.error) << c.goal_id << " " << c.method;
  }
  // The longest accepted id has 32 characters, one fewer than the refused row above. Hyphens and
  // digits pass, while capitals, spaces and underscores do not.
  EXPECT_TRUE(plan_verification(std::string(32, 'z'), "pose_reps", 0));
  EXPECT_TRUE(plan_verification("a-0", "pose_reps", 0));
}

struct ResultCase {
  // Also becomes the suffix of the test's name, so it must be unique and hold only letters, digits
  // or underscores.
  const char* name;
  std::string line;
  // Either the failure text, or the completion (absent: not approved).
  std::optional<std::string> error;
  // Not compared when an error is expected, so failing rows leave it empty.
  std::optional<Completion> completion;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ResultCase. It makes failures show the case name instead of a dump of the struct.
void PrintTo(const ResultCase& c, std::ostream* out) {
  *out << c.name;
}

class CheckResultTest : public ::testing::TestWithParam<ResultCase> {};

TEST_P(CheckResultTest, ChecksTheLine) {
  const ResultCase& c = GetParam();
  // The expected goal id is fixed at g1. Rows that should get past the goal check must carry it in
  // their line, and done() builds its completions with it.
  auto checked = check_verifier_result(c.line, "g1");
  if (c.error) {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), *c.error);
  } else {
    ASSERT_TRUE(checked) << checked.error();
    // Compares two optionals, so a check that was not approved is a success holding nullopt,
    // distinct from an error.
    EXPECT_EQ(*checked, c.completion);
  }
}

Completion done(const char* method, std::uint8_t score, std::uint16_t minutes) {
  return Completion{"g1", method, score, minutes};
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CheckResultTest,
    ::testing::Values(
        ResultCase{
            "Approved",
            R"({"method":"ReadingPresence","goal_id":"g1","approved":true,"score":90,"minutes":45})"
            "\n",
            {},
            done("reading_presence", 90, 45)},
        ResultCase{"CarriageReturnBeforeLineFeed",
                   "{\"method\":\"PoseReps\",\"goal_id\":\"g1\",\"approved\":true}\r\n",
                   {},
                   done("pose_reps", 0, 0)},
        ResultCase{
            "CountsCapped",
            R"({"method":"PoseReps","goal_id":"g1","approved":true,"score":250,"minutes":2000})",
            {},
            done("pose_reps", 100, 1440)},
        ResultCase{
            "CountsNotWholeOrNegative",
            R"({"method":"PoseReps","goal_id":"g1","approved":true,"score":-3,"minutes":7.5})",
            {},
            done("pose_reps", 0, 0)},
        ResultCase{"ApprovedAsText",
                   R"({"method":"PoseReps","goal_id":"g1","approved":"true","score":90})",
                   {},
                   std::nullopt},
        ResultCase{"NotApproved",
                   R"({"method":"PoseReps","goal_id":"g1","approved":false})",
                   {},
                   std::nullopt},
        ResultCase{"ErrorWinsOverApproval",
                   R"({"error":"no camera","method":"PoseReps","goal_id":"g1","approved":true})",
                   "verify.failed:no camera",
                   {}},
        ResultCase{"ErrorOfAnotherTypeIsIgnored",
                   R"({"error":5,"method":"PoseReps","goal_id":"g1","approved":false})",
                   {},
                   std::nullopt},
        ResultCase{"PageMethodNameIsNoResultMethod",
                   R"({"method":"pose_reps","goal_id":"g1","approved":true})",
                   "verify.invalid_result",
                   {}},
        ResultCase{"NotAnObject", "[1,2]", "verify.invalid_result", {}},
        ResultCase{"AnotherGoalNotApproved",
                   R"({"method":"PoseReps","goal_id":"g2","approved":false})",
                   "verify.wrong_goal",
                   {}},
        ResultCase{"GoalIdNotText",
                   R"({"method":"PoseReps","goal_id":1,"approved":true})",
                   "verify.wrong_goal",
                   {}},
        ResultCase{"InvalidUtf8IsReplaced",
                   "{\"method\":\"PoseReps\",\"goal_id\":\"g1\xff\",\"approved\":true}",
                   "verify.wrong_goal",
                   {}},
        ResultCase{"Empty", "", "verify.no_result", {}},
        ResultCase{"TwoValues", "{} {}", "verify.no_result", {}},
        ResultCase{"CutOff", std::string(4096, ' ') + "{", "verify.no_result", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the stand-in verifier through the real sandbox.
class RunVerificationTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a test can change the setup or the report
  // result without affecting the others.
  RunVerificationTest() { setup_.verifier = TWK_STAND_IN_VERIFIER; }

  tl::expected<bool, std::string> verify(const std::string& goal, const char* method = "pose_reps",
                                         std::uint16_t minutes = 45) {
    // The completion is recorded before the preset answer is returned, so a refused report still
    // shows up in the list.
    return run_verification(setup_, slot_, goal, method, minutes, [this](const Completion& c) {
      reported_.push_back(c);
      return report_result_;
    });
  }

  // Runs a verification while another thread keeps asking to stop it.
  // The first stop comes after `first_stop`, later ones every 100 ms.
  tl::expected<bool, std::string> verify_and_stop(const std::string& goal,
                                                  std::chrono::milliseconds first_stop = 0ms) {
    // Written by the test thread and read by the stopper, hence atomic.
    std::atomic<bool> finished = false;
    std::thread stopper([&] {
      std::this_thread::sleep_for(first_stop);
      while (!finished) {
        std::this_thread::sleep_for(100ms);
        slot_.stop();
      }
    });
    auto result = verify(goal);
    finished = true;
    // The stopper may still make one last stop after the run has returned. Joining here keeps it
    // from touching the slot or the flag once they are gone.
    stopper.join();
    return result;
  }

  VerifierSetup setup_;
  VerifierSlot slot_;
  std::vector<Completion> reported_;
  // Default construction means success, so reports are accepted unless a test sets an error.
  tl::expected<void, std::string> report_result_;
};

TEST_F(RunVerificationTest, AnApprovedCheckIsReported) {
  auto result = verify("read-1", "reading_presence", 0);
  // The result converts to true whenever it holds a value, even false, so approval needs the
  // separate check of the value below.
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);
  // The stand-in echoes its target as minutes: the clamped 1.
  EXPECT_THAT(reported_, ::testing::ElementsAre(Completion{"read-1", "reading_presence", 100, 1}));
}

TEST_F(RunVerificationTest, PoseChecksAlwaysAskForTwentyRepetitions) {
  auto result = verify("squats");
  ASSERT_TRUE(result) << result.error();
  EXPECT_THAT(reported_, ::testing::ElementsAre(Completion{"squats", "pose_reps", 100, 20}));
}

// A denial is the value false, while a wrong goal or a verifier error is a failure. The last two
// lines both claim approval, so that flag alone must not cause a report.
TEST_F(RunVerificationTest, FailuresAndRefusalsReportNothing) {
  struct Case {
    const char* goal;
    tl::expected<bool, std::string> expected;
  };
  const Case cases[] = {
      {"denied", false},
      {"wrong-goal", tl::unexpected(std::string("verify.wrong_goal"))},
      {"error", tl::unexpected(std::string("verify.failed:no camera"))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify(c.goal), c.expected) << c.goal;
  }
  // The list collects across the whole loop, so one check covers all three cases.
  EXPECT_TRUE(reported_.empty());
}

TEST_F(RunVerificationTest, TheAgentsRefusalIsTheFailure) {
  report_result_ = tl::unexpected(std::string("denied.already_completed"));
  EXPECT_EQ(verify("squats"), tl::unexpected(std::string("denied.already_completed")));
}

TEST_F(RunVerificationTest, AStopWhileNothingWasPrintedGivesNoResult) {
  EXPECT_EQ(verify_and_stop("hang"), tl::unexpected(std::string("verify.no_result")));
  EXPECT_TRUE(reported_.empty());
}

TEST_F(RunVerificationTest, AStopAfterTheLineKeepsTheLine) {
  // Late enough that the stand-in, started in its sandbox on a busy machine,
  // has printed its line.
  auto result = verify_and_stop("linger", 2s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);
}

// Stops are not remembered: two early ones must not cancel the run that follows.
TEST_F(RunVerificationTest, StoppingWithNothingRunningDoesNothing) {
  slot_.stop();
  slot_.stop();
  EXPECT_TRUE(verify("squats"));
}

// Only the prefix is compared, leaving the rest of the message free to change.
TEST_F(RunVerificationTest, ASandboxThatCannotStartIsReported) {
  setup_.bwrap = "/nonexistent/bwrap";
  auto result = verify("squats");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), ::testing::StartsWith("verify.sandbox_failed:"));
}

// Here the sandbox program itself keeps its default path and only the verifier is missing. The
// failure must surface as a sandbox error naming that path, not as verify.no_result or
// verify.invalid_result.
TEST_F(RunVerificationTest, AMissingVerifierIsReportedNotTakenForItsLine) {
  setup_.verifier = "/nonexistent/tarnwick-verifier";
  EXPECT_EQ(verify("squats"), tl::unexpected(std::string(
                                  "verify.sandbox_failed:cannot start "
                                  "/nonexistent/tarnwick-verifier: No such file or directory")));
  EXPECT_TRUE(reported_.empty());
}

}  // namespace
}  // namespace tarnwick_app
