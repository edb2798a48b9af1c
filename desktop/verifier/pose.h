#pragma once

// Counts knee-bend repetitions: the pose model's 17 keypoints become a
// 33-landmark list, the knee angle (hip, knee, ankle) is measured on each
// leg, and a repetition counts each time the knee goes from bent (below 100
// degrees) to straight (above 160), at least 600 ms after the last counted
// one.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>

#include "desktop/verifier/capture.h"
#include "desktop/verifier/loop_clock.h"
#include "desktop/verifier/models.h"
#include "desktop/verifier/outcome.h"

namespace tarnwick_verifier {

inline constexpr std::size_t kPoseOutputValues = 51;  // 17 x (y, x, score)
inline constexpr std::size_t kLandmarkValues = 99;    // 33 x (x, y, score)

using Landmarks = std::array<float, kLandmarkValues>;

// The model's keypoints (y, x, score) as landmarks (x, y, score) in the
// 33-landmark body layout; landmarks the model does not give stay zero.
Landmarks to_landmarks(std::span<const float, kPoseOutputValues> keypoints);

// The angle at landmark b between a and c, in degrees; none when a landmark
// is outside the list, has a coordinate that is not finite, or scores below
// 0.5.
std::optional<float> joint_angle(std::span<const float> landmarks, std::size_t a, std::size_t b,
                                 std::size_t c);

// Safe to feed from several threads.
class RepCounter {
 public:
  // Feeds one frame's landmarks (any other length than 99 values changes
  // nothing) at `now_ms` since the start; gives the count.
  std::uint32_t update(std::span<const float> landmarks, std::int64_t now_ms);
  std::uint32_t count() const;

 private:
  mutable std::mutex mutex_;
  std::int64_t last_rep_ms_ = -(std::int64_t{1} << 62);
  std::uint32_t count_ = 0;
  bool down_ = false;
};

// Runs the pose model on frames, 100 ms apart, until `target` repetitions
// or 900 s; frames that fail at any step are skipped. Gives the count.
std::uint32_t run_pose_verification(const Plan& pose, Camera& camera, LoopClock& clock,
                                    std::uint16_t target);

// score = min(100, count x 100 / target); approved when count >= target.
VerifyOutcome pose_outcome(std::uint32_t count, std::uint16_t target, std::string goal_id);

}  // namespace tarnwick_verifier
