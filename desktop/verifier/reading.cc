/*
 * Turns detector output over time into reading minutes and a verdict. The loop takes a frame, runs
 * the model, reduces classes and scores to a Presence and feeds that to the tracker, which counts
 * spaced samples under its lock. The loop ends on enough minutes or at the time limit, and
 * reading_outcome then works from the tracker's minutes alone.
 */
#include "desktop/verifier/reading.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwick_verifier {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kPersonClass = 1;
constexpr std::int64_t kBookClass = 84;
constexpr float kMinScore = 0.4f;
constexpr std::int64_t kSampleSpacingMs = 18'000;
// Longer than the sample spacing, so the looks of one loop are not dropped as too close together.
constexpr auto kPause = 20s;
constexpr std::uint32_t kSamplesPerMinute = 3;
constexpr auto kGraceAfterTarget = 300s;

// Whole minutes only: 5 samples give 1. The cap keeps a long count from wrapping in 16 bits.
std::uint16_t minutes_of(std::uint32_t samples) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(
      samples / kSamplesPerMinute, std::numeric_limits<std::uint16_t>::max()));
}

}  // namespace

std::int64_t class_number(float value) {
  if (std::isnan(value)) {
    return 0;
  }
  // 2^63 is exactly representable as a float; anything at or beyond it
  // saturates.
  constexpr float kLimit = 9223372036854775808.0f;
  // Converting a float outside the integer's range is undefined, so both ends, infinities
  // included, are settled before the cast.
  if (value >= kLimit) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (value <= -kLimit) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(value);
}

Presence scan_detections(std::span<const float> classes, std::span<const float> scores) {
  Presence presence;
  std::size_t n = std::min(classes.size(), scores.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The negated comparison skips a NaN score too.
    if (!(scores[i] >= kMinScore)) {
      continue;
    }
    std::int64_t number = class_number(classes[i]);
    presence.person = presence.person || number == kPersonClass;
    presence.book = presence.book || number == kBookClass;
  }
  return presence;
}

std::uint16_t ReadingTracker::observe(std::int64_t now_ms, Presence presence) {
  std::lock_guard lock(mutex_);
  // An accepted empty look also restarts the spacing: after one at 0 ms, a full look at 17,999 ms
  // is ignored and one at 18,000 ms counts.
  if (last_sample_ms_ && now_ms - *last_sample_ms_ < kSampleSpacingMs) {
    return minutes_of(count_);
  }
  last_sample_ms_ = now_ms;
  if (presence.person && presence.book && count_ < std::numeric_limits<std::uint32_t>::max()) {
    ++count_;
  }
  return minutes_of(count_);
}

std::uint16_t ReadingTracker::minutes() const {
  std::lock_guard lock(mutex_);
  return minutes_of(count_);
}

void run_reading_verification(const Plan& detector, std::uint32_t detector_size, Camera& camera,
                              LoopClock& clock, std::uint16_t target, ReadingTracker& tracker) {
  const auto start = clock.elapsed();
  const auto limit = std::chrono::minutes(target) + kGraceAfterTarget;
  for (;;) {
    if (std::chrono::duration_cast<std::chrono::seconds>(clock.elapsed() - start) >= limit) {
      break;
    }
    if (auto input = next_model_input(camera, detector_size)) {
      Presence presence;
      if (auto outputs = detector.run(input->pixels())) {
        auto classes = output_as_f32(*outputs, 1);
        auto scores = output_as_f32(*outputs, 2);
        if (classes && scores) {
          presence = scan_detections(*classes, *scores);
        }
      }
      if (tracker.observe((clock.elapsed() - start).count(), presence) >= target) {
        break;
      }
    }
    clock.sleep(kPause);
  }
}

VerifyOutcome reading_outcome(const ReadingTracker& tracker, std::uint16_t target,
                              std::string goal_id) {
  std::uint32_t minutes = tracker.minutes();
  VerifyOutcome outcome;
  outcome.goal_id = std::move(goal_id);
  outcome.method = VerifierMethod::kReadingPresence;
  outcome.minutes = static_cast<std::uint16_t>(minutes);
  outcome.score = static_cast<std::uint8_t>(
      std::min<std::uint32_t>(100, minutes * 100 / std::max<std::uint32_t>(target, 1)));
  // Adding 99 before the division rounds up: a target of 10 gives 949 / 100, so 9 minutes are
  // needed.
  outcome.approved = minutes >= (std::uint32_t{target} * 85 + 99) / 100;
  return outcome;
}

}  // namespace tarnwick_verifier
