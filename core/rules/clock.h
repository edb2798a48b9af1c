// Local time and the trusted clock. The rules of the day are computed from
// two numbers the caller hands in: the trusted current time (milliseconds
// since the Unix epoch) and the local UTC offset in minutes (east positive).
// This module turns an instant into a local calendar date and time, finds the
// latest local occurrence of a time of day (which anchors the day at the wake
// time), and derives the trusted time from an anchor that peers set.
//
// All functions are pure and safe from any thread. Instants may be any
// signed 64-bit value: nothing here overflows or fails on them.
#ifndef TARNWICK_CORE_RULES_CLOCK_H_
#define TARNWICK_CORE_RULES_CLOCK_H_

#include <cstdint>
#include <optional>

namespace tarnwick_core {

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kDaySeconds = 86'400;
constexpr int64_t kMinutesPerDay = 1'440;

// A proleptic Gregorian date with its day number (days since 1970-01-01).
// Representable dates run from kMinCivilYear-01-01 to kMaxCivilYear-12-31.
struct CivilDate {
  int64_t year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31

  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

constexpr int64_t kMinCivilYear = -262'143;
constexpr int64_t kMaxCivilYear = 262'142;

int64_t days_from_civil(const CivilDate& date);
CivilDate civil_from_days(int64_t days);
// The first and last day numbers of the representable range.
int64_t min_civil_day();
int64_t max_civil_day();

// An instant shifted by a UTC offset: a date, a second of the day and the
// nanosecond within that second. It carries no zone.
struct LocalDateTime {
  int64_t day_number = 0;     // days since 1970-01-01
  int32_t second_of_day = 0;  // 0 to 86,399
  int32_t nanosecond = 0;     // 0 to 999,999,999

  CivilDate date() const { return civil_from_days(day_number); }
  // Monday 0 ... Sunday 6, the bit index of weekday masks.
  int weekday() const;

  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// The local date-time of `t_ms` under `offset_minutes`. An instant whose UTC
// day lies outside the representable range is taken as the epoch; a shift by
// the offset that would leave the range stops at its first or last second.
LocalDateTime local_datetime(int64_t t_ms, int32_t offset_minutes);

// The UTC instant (a whole number of seconds, in ms) of the latest local
// occurrence of `time_of_day` minutes after midnight at or before `t_ms`.
// For 1,440 minutes or more the same steps apply and the result can lie
// after `t_ms`.
int64_t day_anchor(uint16_t time_of_day, int64_t t_ms, int32_t offset_minutes);

// The wake-anchored day that contains `t_ms`: from `start_ms` (included) to
// `next_ms` = start + 24 h (excluded).
struct DaySpan {
  int64_t start_ms = 0;
  int64_t next_ms = 0;
};
DaySpan wake_day(uint16_t wake_minutes, int64_t t_ms, int32_t offset_minutes);

// A trusted time and the monotonic tick count (ms since the system started)
// it was taken at.
struct TimeAnchor {
  int64_t anchor_ms = 0;
  int64_t anchor_tick_ms = 0;
};

// The trusted current time: carried forward from the anchor by the ticks
// elapsed since it, or the wall clock when there is no anchor or the tick
// count is below the anchor's (the system has restarted since).
int64_t trusted_time(const std::optional<TimeAnchor>& anchor, int64_t wall_ms, int64_t tick_ms);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_RULES_CLOCK_H_
