#pragma once

// Watches for a person reading: about every 20 s the object detector looks
// at a frame, and a look that finds both a person and a book (score at least
// 0.4) is one sample; three samples make a minute. Approved at 85 % of the
// target minutes, rounded up.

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

struct Presence {
  bool person = false;
  bool book = false;
};

// Scans entry i of `classes` with entry i of `scores` for the shorter
// length; class numbers are truncated toward zero (NaN counts as class 0).
Presence scan_detections(std::span<const float> classes, std::span<const float> scores);

// The class number of a detection: truncated toward zero, NaN as 0, and
// values beyond the 64-bit range saturated.
std::int64_t class_number(float value);

// Safe to feed from several threads.
class ReadingTracker {
 public:
  // An observation at `now_ms` since the start; one less than 18,000 ms
  // after the last sample changes nothing. Gives the minutes so far.
  std::uint16_t observe(std::int64_t now_ms, Presence presence);
  std::uint16_t minutes() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::int64_t> last_sample_ms_;
  std::uint32_t count_ = 0;
};

// Looks every 20 s until `target` minutes are seen or target x 60 + 300
// seconds have passed; frames that cannot be read or decoded, or have no pixels, are skipped,
// and a failed model run counts as an empty look. `tracker` holds the result.
void run_reading_verification(const Plan& detector, std::uint32_t detector_size, Camera& camera,
                              LoopClock& clock, std::uint16_t target, ReadingTracker& tracker);

// score = min(100, minutes x 100 / max(target, 1)); approved when minutes
// reach ceil(target x 85 / 100).
VerifyOutcome reading_outcome(const ReadingTracker& tracker, std::uint16_t target,
                              std::string goal_id);

}  // namespace tarnwick_verifier
