/*
 * Turns camera frames into a repetition count and then into a scored outcome. The loop samples a
 * frame, runs the model, reorders its keypoints into landmarks and feeds them to a counter that
 * lives for one run. The counter reduces each frame to one knee angle and keeps a bent/straight
 * state between frames, so frames must arrive in time order.
 */
#include "desktop/verifier/pose.h"

#include <algorithm>
#include <cmath>

namespace tarnwick_verifier {
namespace {

using namespace std::chrono_literals;

struct KeypointToLandmark {
  std::size_t keypoint;
  std::size_t landmark;
};

constexpr KeypointToLandmark kPoseLandmarkMap[] = {
    {0, 0},  {1, 2},   {2, 5},   {3, 7},   {4, 8},   {5, 11},  {6, 12},  {7, 13},  {8, 14},
    {9, 15}, {10, 16}, {11, 23}, {12, 24}, {13, 25}, {14, 26}, {15, 27}, {16, 28},
};

constexpr float kMinScore = 0.5f;
constexpr float kBentBelow = 100.0f;
constexpr float kStraightAbove = 160.0f;
constexpr std::int64_t kRepSpacingMs = 600;
constexpr float kDegreesPerRadian = 57.29578f;
constexpr float kSmallestDivisor = 0.000001f;
constexpr auto kPause = 100ms;
constexpr auto kTimeLimit = 900s;

}  // namespace

Landmarks to_landmarks(std::span<const float, kPoseOutputValues> keypoints) {
  Landmarks landmarks{};
  for (const auto& [keypoint, landmark] : kPoseLandmarkMap) {
    // The model gives y before x, so the two swap places here: keypoint 13 (values 39 to 41) fills
    // landmark 25 (values 75 to 77).
    landmarks[3 * landmark] = keypoints[3 * keypoint + 1];
    landmarks[3 * landmark + 1] = keypoints[3 * keypoint];
    landmarks[3 * landmark + 2] = keypoints[3 * keypoint + 2];
  }
  return landmarks;
}

std::optional<float> joint_angle(std::span<const float> landmarks, std::size_t a, std::size_t b,
                                 std::size_t c) {
  for (std::size_t point : {a, b, c}) {
    // `!(score >= min)` also refuses a score that is not a number.
    if (3 * point + 2 >= landmarks.size() || !std::isfinite(landmarks[3 * point]) ||
        !std::isfinite(landmarks[3 * point + 1]) || !(landmarks[3 * point + 2] >= kMinScore)) {
      return std::nullopt;
    }
  }
  auto x = [&](std::size_t point) { return landmarks[3 * point]; };
  auto y = [&](std::size_t point) { return landmarks[3 * point + 1]; };
  float ux = x(a) - x(b), uy = y(a) - y(b);
  float vx = x(c) - x(b), vy = y(c) - y(b);
  float lengths = std::hypot(ux, uy) * std::hypot(vx, vy);
  // If b coincides with a or c, the divisor floor yields cosine 0, hence 90 degrees, instead of
  // 0/0.
  float cosine = (ux * vx + uy * vy) / std::max(lengths, kSmallestDivisor);
  // Rounding can push the cosine just past 1, where acos would give NaN.
  return std::acos(std::clamp(cosine, -1.0f, 1.0f)) * kDegreesPerRadian;
}

std::uint32_t RepCounter::update(std::span<const float> landmarks, std::int64_t now_ms) {
  // The mutex is not recursive, so this method returns count_ directly; calling count() while
  // holding the lock would deadlock.
  std::lock_guard lock(mutex_);
  if (landmarks.size() != kLandmarkValues) {
    return count_;
  }
  auto left = joint_angle(landmarks, 23, 25, 27);
  auto right = joint_angle(landmarks, 24, 26, 28);
  std::optional<float> angle;
  if (left && right) {
    // The more bent leg decides: 90 and 170 give 90, so with both legs visible both must pass 160
    // to end a bend.
    angle = std::fmin(*left, *right);  // fmin takes the other when one is NaN
  } else {
    angle = left ? left : right;
  }
  if (!angle) {
    return count_;
  }
  if (!down_ && *angle < kBentBelow) {
    down_ = true;
  } else if (down_ && *angle > kStraightAbove) {
    // Cleared even when the spacing check refuses the repetition, so a new bend is needed before
    // the next try. After one counted at 1000 ms, straightening at 1500 is dropped and at 1600
    // counts.
    down_ = false;
    if (now_ms - last_rep_ms_ >= kRepSpacingMs) {
      ++count_;
      last_rep_ms_ = now_ms;
    }
  }
  return count_;
}

std::uint32_t RepCounter::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::uint32_t run_pose_verification(const Plan& pose, Camera& camera, LoopClock& clock,
                                    std::uint16_t target) {
  const auto start = clock.elapsed();
  RepCounter counter;
  for (;;) {
    if (std::chrono::duration_cast<std::chrono::seconds>(clock.elapsed() - start) >= kTimeLimit) {
      break;
    }
    if (auto input = next_model_input(camera, kPoseInputSize)) {
      std::optional<Landmarks> landmarks;
      if (auto outputs = pose.run(input->pixels())) {
        auto keypoints = output_as_f32(*outputs, 0);
        if (keypoints && keypoints->size() == kPoseOutputValues) {
          landmarks = to_landmarks(keypoints->first<kPoseOutputValues>());
        }
      }
      if (landmarks) {
        counter.update(*landmarks, (clock.elapsed() - start).count());
      }
    }
    // Also reached after a skipped frame, so a failing camera does not make the loop spin.
    clock.sleep(kPause);
    if (counter.count() >= target) {
      break;
    }
  }
  return counter.count();
}

VerifyOutcome pose_outcome(std::uint32_t count, std::uint16_t target, std::string goal_id) {
  VerifyOutcome outcome;
  outcome.goal_id = std::move(goal_id);
  outcome.method = VerifierMethod::kPoseReps;
  outcome.approved = count >= target;
  // A target of 0 never comes from the options (they clamp to 1..600); it
  // counts as reached rather than dividing by zero.
  std::uint64_t percent = target == 0 ? 100 : std::uint64_t{count} * 100 / target;
  // Capped before narrowing: 30 of 10 is 300 percent, which would wrap to 44 in eight bits.
  // Division rounds down, so 7 of 12 scores 58.
  outcome.score = static_cast<std::uint8_t>(std::min<std::uint64_t>(percent, 100));
  outcome.minutes = 0;
  return outcome;
}

}  // namespace tarnwick_verifier
