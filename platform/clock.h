#pragma once

// The three readings of time the agent takes: the wall clock, a tick count
// that keeps counting while the machine sleeps, and the local UTC offset.
// Code that needs time takes a Clock so tests can drive it with FakeClock.
// Both implementations are safe to use from several threads.

#include <atomic>
#include <cstdint>

namespace tarnwick_platform {

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds since 1970-01-01 UTC, rounded down; negative before 1970.
  virtual int64_t wall_ms() const = 0;
  // Milliseconds since boot, including time spent suspended.
  virtual int64_t tick_ms() const = 0;
  // Local time minus UTC in whole minutes (east positive, truncated toward
  // zero), as in force at the moment of the call.
  virtual int32_t utc_offset_minutes() const = 0;
};

// The machine's clocks (CLOCK_REALTIME, CLOCK_BOOTTIME, the local zone).
class SystemClock final : public Clock {
 public:
  int64_t wall_ms() const override;
  int64_t tick_ms() const override;
  int32_t utc_offset_minutes() const override;
};

// A clock that shows what the test sets.
class FakeClock final : public Clock {
 public:
  int64_t wall_ms() const override { return wall_ms_; }
  int64_t tick_ms() const override { return tick_ms_; }
  int32_t utc_offset_minutes() const override { return offset_minutes_; }

  void set_wall_ms(int64_t ms) { wall_ms_ = ms; }
  void set_tick_ms(int64_t ms) { tick_ms_ = ms; }
  void set_utc_offset_minutes(int32_t minutes) { offset_minutes_ = minutes; }
  // Moves both clocks forward together, as time passing does.
  void advance_ms(int64_t ms) {
    wall_ms_ += ms;
    tick_ms_ += ms;
  }

 private:
  std::atomic<int64_t> wall_ms_{0};
  std::atomic<int64_t> tick_ms_{0};
  std::atomic<int32_t> offset_minutes_{0};
};

// Converts a UTC offset in seconds to whole minutes, truncated toward zero.
constexpr int32_t offset_seconds_to_minutes(long seconds) {
  return static_cast<int32_t>(seconds / 60);
}

}  // namespace tarnwick_platform
