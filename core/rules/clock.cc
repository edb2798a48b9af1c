/*
 * Converts between instants, day numbers and civil dates with integer arithmetic alone; the UTC
 * offset is handed in, so no time-zone data is read. local_datetime splits an instant into day,
 * second and nanosecond, day_anchor builds on it to find the latest occurrence of a time of day,
 * and wake_day makes a 24-hour span from that. Instants are divided rounding down, so those before
 * 1970 fall in the right day and second. trusted_time stands apart and works from its arguments
 * only.
 */
#include "core/rules/clock.h"

#include <algorithm>

#include "core/base/saturating.h"

namespace tarnwick_core {
namespace {

// Day 0 of the civil algorithms below is 0000-03-01; this is 1970-01-01.
constexpr int64_t kEpochShift = 719'468;
constexpr int64_t kDaysPer400Years = 146'097;

}  // namespace

// Howard Hinnant's algorithms, on 64-bit day counts: years begin in March
// so that the leap day is the last day of a year.
int64_t days_from_civil(const CivilDate& date) {
  const int64_t year = date.year - (date.month <= 2 ? 1 : 0);
  const int64_t era = floor_div(year, 400);
  const int64_t year_of_era = year - era * 400;
  const int64_t month_from_march = (date.month + 9) % 12;
  // The fraction counts the days in the whole months since March: month 0 gives 0, month 1 (April)
  // gives 31, month 2 (May) gives 61.
  const int64_t day_of_year = (153 * month_from_march + 2) / 5 + date.day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * kDaysPer400Years + day_of_era - kEpochShift;
}

CivilDate civil_from_days(int64_t days) {
  // Clamping comes first, so adding the shift cannot overflow.
  days = std::clamp(days, min_civil_day(), max_civil_day()) + kEpochShift;
  const int64_t era = floor_div(days, kDaysPer400Years);
  const int64_t day_of_era = days - era * kDaysPer400Years;
  // Leap days are taken out before dividing by 365. Day 1460, the 29 February that ends the fourth
  // year, gives (1460 - 1) / 365 = 3, still that year.
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const int day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  const int month =
      static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

int64_t min_civil_day() {
  static const int64_t day = days_from_civil({kMinCivilYear, 1, 1});
  return day;
}

int64_t max_civil_day() {
  static const int64_t day = days_from_civil({kMaxCivilYear, 12, 31});
  return day;
}

int LocalDateTime::weekday() const {
  // 1970-01-01 was a Thursday.
  return static_cast<int>(floor_mod(day_number + 3, 7));
}

LocalDateTime local_datetime(int64_t t_ms, int32_t offset_minutes) {
  const int64_t seconds = floor_div(t_ms, 1000);
  // For t_ms = -1 this is 999,000,000 within second -1, the last second of day -1.
  int64_t nanosecond = floor_mod(t_ms, 1000) * 1'000'000;
  int64_t day = floor_div(seconds, kDaySeconds);
  int64_t second_of_day = floor_mod(seconds, kDaySeconds);
  if (day < min_civil_day() || day > max_civil_day()) {
    day = second_of_day = nanosecond = 0;
  }
  // Within the range a day count times 86,400 is far from overflowing.
  const int64_t shifted =
      std::clamp(day * kDaySeconds + second_of_day + int64_t{offset_minutes} * 60,
                 min_civil_day() * kDaySeconds, max_civil_day() * kDaySeconds + kDaySeconds - 1);
  return {floor_div(shifted, kDaySeconds), static_cast<int32_t>(floor_mod(shifted, kDaySeconds)),
          static_cast<int32_t>(nanosecond)};
}

int64_t day_anchor(uint16_t time_of_day, int64_t t_ms, int32_t offset_minutes) {
  const LocalDateTime local = local_datetime(t_ms, offset_minutes);
  int64_t day = local.day_number + time_of_day / kMinutesPerDay;
  const int64_t second = (time_of_day % kMinutesPerDay) * 60;
  // At 06:00 local with a time of day of 07:00, 25,200 is above 21,600, so the latest occurrence
  // was yesterday's.
  if (day > local.day_number || (day == local.day_number && second > local.second_of_day)) {
    --day;
  }
  return (day * kDaySeconds + second - int64_t{offset_minutes} * 60) * 1000;
}

DaySpan wake_day(uint16_t wake_minutes, int64_t t_ms, int32_t offset_minutes) {
  const int64_t start = day_anchor(wake_minutes, t_ms, offset_minutes);
  return {start, sat_add(start, kDayMs)};
}

int64_t trusted_time(const std::optional<TimeAnchor>& anchor, int64_t wall_ms, int64_t tick_ms) {
  if (!anchor || tick_ms < anchor->anchor_tick_ms)
    return wall_ms;
  // The wall clock plays no part here, so changing it does not move the trusted time.
  return sat_add(anchor->anchor_ms, sat_sub(tick_ms, anchor->anchor_tick_ms));
}

}  // namespace tarnwick_core
