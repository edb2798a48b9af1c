/*
 * Follows a repetition from model output to verdict: to_landmarks reorders the keypoints,
 * joint_angle measures a knee, RepCounter turns angles over time into a count, and pose_outcome
 * scores that count. The helpers build legs with a chosen knee angle, so the counter can be driven
 * without a model. PoseLoopTest then runs the whole loop with the test model, a fake camera and a
 * virtual clock, where camera reads and elapsed time show when the loop stopped.
 */
#include "desktop/verifier/pose.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "desktop/verifier/tests/verifier_support.h"

namespace tarnwick_verifier {
namespace {

using namespace std::chrono_literals;
using testing_support::knee_frame;

// Landmarks with one leg (hip, knee, ankle) bent at `degrees`.
void set_leg(Landmarks& landmarks, std::size_t hip, float degrees, float score = 0.9f) {
  // 57.29578 is 180 / pi. The hip lies 0.3 above the knee and the ankle 0.3 from it in the
  // direction of the bend: 180 degrees puts it straight below at (0.5, 0.8), 90 degrees beside the
  // knee at (0.8, 0.5).
  float radians = degrees / 57.29578f;
  auto set = [&](std::size_t point, float x, float y) {
    landmarks[3 * point] = x;
    landmarks[3 * point + 1] = y;
    landmarks[3 * point + 2] = score;
  };
  set(hip, 0.5f, 0.2f);
  set(hip + 2, 0.5f, 0.5f);
  set(hip + 4, 0.5f + 0.3f * std::sin(radians), 0.5f - 0.3f * std::cos(radians));
}

// The left leg is landmarks 23, 25 and 27, the right one 24, 26 and 28. A leg that is not given
// keeps score 0, below the 0.5 that joint_angle asks for, so it has no angle.
Landmarks legs(std::optional<float> left, std::optional<float> right) {
  Landmarks landmarks{};
  if (left) {
    set_leg(landmarks, 23, *left);
  }
  if (right) {
    set_leg(landmarks, 24, *right);
  }
  return landmarks;
}

// A left leg whose knee angle, as joint_angle measures it, is exactly
// `degrees`: the bend is nudged by the smallest steps until it is.
Landmarks exact_leg(float degrees) {
  float bend = degrees;
  for (int step = 0; step < 4000; ++step) {
    Landmarks landmarks{};
    set_leg(landmarks, 23, bend);
    // Measured with the function under test, because rounding in the sine and cosine can put the
    // result slightly off the requested angle.
    float measured = *joint_angle(landmarks, 23, 25, 27);
    if (measured == degrees) {
      return landmarks;
    }
    // The bounds of 1000 only give the direction; each step moves to the neighbouring float.
    bend = std::nextafter(bend, measured > degrees ? -1000.0f : 1000.0f);
  }
  // Only records the failure, so the function still has to return something.
  ADD_FAILURE() << "no leg measures exactly " << degrees;
  return {};
}

TEST(ToLandmarksTest, SwapsYAndXAndFillsOnlyMappedLandmarks) {
  std::array<float, kPoseOutputValues> keypoints{};
  for (std::size_t i = 0; i < keypoints.size(); ++i) {
    // No value is zero, so a landmark of zeros must be an unmapped one. Keypoint k holds 3k + 1,
    // 3k + 2 and 3k + 3 as y, x and score.
    keypoints[i] = static_cast<float>(i + 1);
  }
  Landmarks landmarks = to_landmarks(keypoints);
  // Keypoint 13 (left knee: y 40, x 41, score 42) is landmark 25.
  EXPECT_THAT(std::span(landmarks).subspan(3 * 25, 3), ::testing::ElementsAre(41, 40, 42));
  // Keypoint 0 (nose) is landmark 0; keypoint 1 (left eye) is landmark 2.
  EXPECT_THAT(std::span(landmarks).subspan(0, 9),
              ::testing::ElementsAre(2, 1, 3, 0, 0, 0, 5, 4, 6));
  // 17 keypoints fill 17 of the 33 landmarks, which leaves 16.
  int zero_landmarks = 0;
  for (std::size_t m = 0; m < 33; ++m) {
    zero_landmarks +=
        landmarks[3 * m] == 0 && landmarks[3 * m + 1] == 0 && landmarks[3 * m + 2] == 0;
  }
  EXPECT_EQ(zero_landmarks, 16);
}

TEST(JointAngleTest, NeedsThreeFiniteConfidentLandmarks) {
  Landmarks landmarks = legs(120.0f, std::nullopt);
  auto angle = joint_angle(landmarks, 23, 25, 27);
  ASSERT_TRUE(angle);
  EXPECT_NEAR(*angle, 120.0f, 0.01f);
  // A straight line is 180 degrees; the same point twice is 90 (no division by 0).
  EXPECT_FALSE(joint_angle(landmarks, 24, 26, 28));
  // Landmarks end at 32, so index 33 is refused rather than read.
  EXPECT_FALSE(joint_angle(landmarks, 23, 25, 33));

  struct Case {
    const char* name;
    std::size_t index;
    float value;
  };
  // A landmark's x, y and score lie at 3 * index plus 0, 1 and 2. Each case spoils one number in a
  // fresh copy, so one bad value is enough to lose the angle.
  const Case spoilers[] = {
      {"score below 0.5", 3 * 25 + 2, 0.49f},
      {"score not a number", 3 * 27 + 2, std::numeric_limits<float>::quiet_NaN()},
      {"x not finite", 3 * 23, std::numeric_limits<float>::infinity()},
      {"y not a number", 3 * 25 + 1, std::numeric_limits<float>::quiet_NaN()},
  };
  for (const Case& c : spoilers) {
    Landmarks spoiled = landmarks;
    spoiled[c.index] = c.value;
    EXPECT_FALSE(joint_angle(spoiled, 23, 25, 27)) << c.name;
  }
  // The lower limit for the score is inclusive.
  Landmarks at_half = landmarks;
  at_half[3 * 25 + 2] = 0.5f;
  EXPECT_TRUE(joint_angle(at_half, 23, 25, 27));
}

TEST(RepCounterTest, CountsBentThenStraightTransitions) {
  struct Case {
    std::vector<float> angles;
    std::uint32_t count;
  };
  // In the third case 130 lies between the two thresholds and 99 bends again before any
  // straightening, so the whole movement is one repetition.
  const Case cases[] = {
      {{170, 95, 165}, 1},
      {{95, 165}, 1},  // the first repetition is never held back
      {{170, 95, 130, 99, 161}, 1},
      {{95, 165, 95, 165, 95, 165}, 3},
  };
  for (const Case& c : cases) {
    RepCounter counter;
    std::int64_t now = 0;
    for (float angle : c.angles) {
      counter.update(legs(angle, std::nullopt), now);
      // A second between angles keeps the 600 ms spacing from affecting these counts.
      now += 1000;
    }
    EXPECT_EQ(counter.count(), c.count) << ::testing::PrintToString(c.angles);
  }
}

TEST(RepCounterTest, TheThresholdsThemselvesChangeNothing) {
  RepCounter counter;
  counter.update(legs(170, std::nullopt), 0);
  counter.update(exact_leg(100.0f), 1000);  // 100 is not below 100
  // Had 100 counted as bent, this straightening would have completed a repetition.
  EXPECT_EQ(counter.update(legs(165, std::nullopt), 2000), 0u);
  counter.update(legs(95, std::nullopt), 3000);
  EXPECT_EQ(counter.update(exact_leg(160.0f), 4000), 0u);  // 160 is not above 160
  // The bend from 95 is still open after 160, so the first angle above it completes the
  // repetition.
  EXPECT_EQ(counter.update(legs(165, std::nullopt), 5000), 1u);
}

TEST(RepCounterTest, AStraighteningWithin600MsOfTheLastCountEndsTheBendUncounted) {
  RepCounter counter;
  EXPECT_EQ(counter.update(legs(95, std::nullopt), 0), 0u);
  EXPECT_EQ(counter.update(legs(165, std::nullopt), 100), 1u);
  EXPECT_EQ(counter.update(legs(95, std::nullopt), 300), 1u);
  EXPECT_EQ(counter.update(legs(165, std::nullopt), 500), 1u);  // 400 ms after
  // Back up: the next bend starts afresh, and 600 ms later counts.
  EXPECT_EQ(counter.update(legs(95, std::nullopt), 650), 1u);
  // The spacing runs from the last counted repetition, at 100, and 700 - 100 = 600 is just enough.
  // Had the uncounted straightening at 500 restarted it, only 200 ms would have passed.
  EXPECT_EQ(counter.update(legs(165, std::nullopt), 700), 2u);
}

TEST(RepCounterTest, TheSmallerKneeAngleOrTheOnlyOneDrives) {
  RepCounter both;
  // Only the smaller angle, 95, is below 100; the mean of 107.5 or the larger angle would not open
  // a bend.
  both.update(legs(95, 120), 0);
  EXPECT_EQ(both.update(legs(165, 170), 1000), 1u);

  RepCounter right_only;
  right_only.update(legs(std::nullopt, 95), 0);
  EXPECT_EQ(right_only.update(legs(std::nullopt, 165), 1000), 1u);

  RepCounter nothing;
  nothing.update(legs(std::nullopt, std::nullopt), 0);
  // 33 landmarks need 99 values, so 98 are ignored and the count stays.
  EXPECT_EQ(nothing.update(std::vector<float>(98, 0.9f), 0), 0u);
}

TEST(PoseOutcomeTest, ScoresThePartOfTheTargetReached) {
  struct Case {
    std::uint32_t count;
    std::uint16_t target;
    bool approved;
    std::uint8_t score;
  };
  // The score rounds down, 1 of 3 giving 33, and stops at 100 for 45 of 20. A target of 0 is met
  // at once and must not lead to a division by zero.
  const Case cases[] = {
      {20, 20, true, 100}, {13, 20, false, 65}, {0, 20, false, 0},
      {45, 20, true, 100}, {1, 3, false, 33},   {0, 0, true, 100},
  };
  for (const Case& c : cases) {
    VerifyOutcome outcome = pose_outcome(c.count, c.target, "g1");
    EXPECT_EQ(outcome.approved, c.approved) << c.count << "/" << c.target;
    EXPECT_EQ(outcome.score, c.score) << c.count << "/" << c.target;
    EXPECT_EQ(outcome.minutes, 0);
    EXPECT_EQ(outcome.method, VerifierMethod::kPoseReps);
  }
}

// Loads the pose model alone; run plays a list of frames, where an empty optional is a failed
// read, and returns the repetitions counted.
class PoseLoopTest : public ::testing::Test {
 protected:
  PoseLoopTest() {
    auto models =
        load_models(testing_support::test_models(), testing_support::test_pins(), true, false);
    EXPECT_TRUE(models) << models.error();
    models_ = std::move(*models);
  }

  std::uint32_t run(std::vector<std::optional<std::vector<std::uint8_t>>> frames,
                    std::uint16_t target) {
    auto device = testing_support::mjpeg_camera(std::move(frames));
    // Taken before the device is moved into the camera. The shared pointer keeps the call counts
    // readable after run has destroyed the camera.
    calls_ = device->calls();
    Camera camera = testing_support::open_fake(std::move(device));
    return run_pose_verification(*models_.pose, camera, clock_, target);
  }

  ModelSet models_;
  VirtualLoopClock clock_;
  std::shared_ptr<const tarnwick_platform::FakeCamera::Calls> calls_;
};

TEST_F(PoseLoopTest, StopsRightAfterTheTargetIsReached) {
  std::vector<std::optional<std::vector<std::uint8_t>>> frames;
  for (int rep = 0; rep < 3; ++rep) {
    // At 100 ms a frame the straightenings fall on frames 6, 13 and 20, 700 ms apart and so beyond
    // the 600 ms spacing.
    for (float degrees : {170.0f, 80.0f, 80.0f, 80.0f, 80.0f, 170.0f, 170.0f}) {
      frames.push_back(knee_frame(degrees));
    }
  }
  // The last straightening is frame 20 of 21.
  EXPECT_EQ(run(frames, 3), 3u);
  EXPECT_EQ(calls_->reads, 20);
  EXPECT_EQ(clock_.elapsed(), 2000ms);
}

TEST_F(PoseLoopTest, SkipsBadFramesAndEndsAtTheTimeLimit) {
  std::vector<std::optional<std::vector<std::uint8_t>>> frames = {
      knee_frame(170), std::nullopt, std::vector<std::uint8_t>{1, 2, 3}, knee_frame(80),
      knee_frame(170)};
  EXPECT_EQ(run(frames, 20), 1u);
  // When the five frames are used up the reads fail, but each still costs its 100 ms, so 9000
  // reads fill the 900 seconds and the loop cannot spin without end.
  EXPECT_EQ(clock_.elapsed(), 900s);
  EXPECT_EQ(calls_->reads, 9000);
}

}  // namespace
}  // namespace tarnwick_verifier
