/*
 * Checks the clock arithmetic beneath the day rules: saturating and floor math, calendar
 * conversion, local time, the start of the day and trusted time. Expected instants are built from
 * one known Monday, so a case reads as that midnight plus hours and minutes. The later tests rest
 * on the earlier ones, since a day's start depends on the local date, which depends on floor
 * division. Extreme inputs are included because timestamps and offsets may take any value of their
 * types.
 */
#include "core/rules/clock.h"

#include <gtest/gtest.h>

#include "core/base/saturating.h"

namespace tarnwick_core {
namespace {

constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kMinuteMs = 60'000;

// 2024-03-11 00:00:00 UTC, a Monday.
const int64_t kMonday = days_from_civil({2024, 3, 11}) * kDayMs;

TEST(SaturatingTest, ClampsAtTheEndsAndFloorsDivision) {
  EXPECT_EQ(sat_add(kInt64Max, 1), kInt64Max);
  EXPECT_EQ(sat_add(kInt64Min, -1), kInt64Min);
  EXPECT_EQ(sat_add(5, -7), -2);
  EXPECT_EQ(sat_sub(kInt64Min, 1), kInt64Min);
  EXPECT_EQ(sat_sub(0, kInt64Min), kInt64Max);
  EXPECT_EQ(sat_mul(kInt64Max / 2, 3), kInt64Max);
  EXPECT_EQ(sat_mul(kInt64Min, 60000), kInt64Min);
  EXPECT_EQ(sat_mul(-4, 60000), -240000);
  EXPECT_EQ(floor_div(-1, 1000), -1);
  EXPECT_EQ(floor_mod(-1, 1000), 999);
  EXPECT_EQ(floor_div(-1000, 1000), -1);
  EXPECT_EQ(floor_mod(-1000, 1000), 0);
  // The exact quotient is about -106751991167.3, so rounding toward zero would give a day one too
  // high.
  EXPECT_EQ(floor_div(kInt64Min, 86400000), -106751991168);
  EXPECT_GE(floor_mod(kInt64Min, 1440), 0);
}

TEST(CivilDateTest, KnownDaysAndRoundTrip) {
  EXPECT_EQ(days_from_civil({1970, 1, 1}), 0);
  EXPECT_EQ(days_from_civil({1969, 12, 31}), -1);
  EXPECT_EQ(days_from_civil({2000, 3, 1}), 11017);
  EXPECT_EQ(civil_from_days(19782), (CivilDate{2024, 2, 29}));
  EXPECT_EQ(civil_from_days(min_civil_day()), (CivilDate{kMinCivilYear, 1, 1}));
  EXPECT_EQ(civil_from_days(max_civil_day()), (CivilDate{kMaxCivilYear, 12, 31}));
  for (int64_t day = -800'000; day <= 800'000; day += 997) {
    ASSERT_EQ(days_from_civil(civil_from_days(day)), day);
  }
}

TEST(LocalDateTimeTest, SplitsByFloorDivision) {
  // One millisecond before 1970 is day -1 at 23:59:59.999; truncating division would give day 0
  // and a negative time.
  const auto local = local_datetime(-1, 0);
  EXPECT_EQ(local.date(), (CivilDate{1969, 12, 31}));
  EXPECT_EQ(local.second_of_day, 86399);
  EXPECT_EQ(local.nanosecond, 999'000'000);
  EXPECT_EQ(local.weekday(), 2);  // a Wednesday
}

TEST(LocalDateTimeTest, OffsetCarriesIntoTheDate) {
  // 23:00 UTC plus 120 minutes is 01:00 on Tuesday, second 3600; weekdays count from Monday as 0.
  const auto east = local_datetime(kMonday + 23 * kHourMs, 120);
  EXPECT_EQ(east.date(), (CivilDate{2024, 3, 12}));
  EXPECT_EQ(east.second_of_day, 3600);
  EXPECT_EQ(east.weekday(), 1);
  // 01:00 UTC minus 300 minutes is 20:00 on Sunday, so the date moves back.
  const auto west = local_datetime(kMonday + kHourMs, -300);
  EXPECT_EQ(west.date(), (CivilDate{2024, 3, 10}));
  EXPECT_EQ(west.second_of_day, 20 * 3600);
  EXPECT_EQ(west.weekday(), 6);
}

TEST(LocalDateTimeTest, InstantsOutsideTheCalendarAreTheEpoch) {
  for (int64_t t : {kInt64Min, kInt64Max, (max_civil_day() + 1) * kDayMs}) {
    // The instant is replaced by the epoch before the offset is applied, which is why an offset of
    // 90 minutes still shows as 01:30, second 5400.
    EXPECT_EQ(local_datetime(t, 0), (LocalDateTime{0, 0, 0})) << t;
    EXPECT_EQ(local_datetime(t, 90).second_of_day, 5400);
  }
  // A shift past the last day stops at the range's last second.
  const auto last = local_datetime(max_civil_day() * kDayMs + 23 * kHourMs, 180);
  // 23:00 plus three hours would be 02:00 on a day past the calendar, so the result is held at
  // 23:59:59.
  EXPECT_EQ(last.day_number, max_civil_day());
  EXPECT_EQ(last.second_of_day, 86399);
}

struct AnchorCase {
  const char* name;
  uint16_t wake;
  int64_t t_ms;
  int32_t offset;
  int64_t expected;
};

class DayAnchorTest : public ::testing::TestWithParam<AnchorCase> {};

TEST_P(DayAnchorTest, LatestOccurrenceAtOrBefore) {
  const auto& c = GetParam();
  EXPECT_EQ(day_anchor(c.wake, c.t_ms, c.offset), c.expected);
}

const int64_t kWake = kMonday + 6 * kHourMs + 30 * kMinuteMs;  // 06:30 UTC

// In west_local_date_behind, 01:00 UTC on Monday is still 20:00 on Sunday at -300, so the latest
// 06:30 is Sunday's, which is 11:30 UTC. Taking the UTC date instead would pick the wrong day.
INSTANTIATE_TEST_SUITE_P(
    Cases, DayAnchorTest,
    ::testing::Values(
        AnchorCase{"just_before_wake", 390, kWake - 1, 0, kWake - kDayMs},
        AnchorCase{"at_wake", 390, kWake, 0, kWake},
        AnchorCase{"within_wake_second", 390, kWake + 999, 0, kWake},
        AnchorCase{"east_offset", 390, kMonday + 12 * kHourMs, 120, kWake - 2 * kHourMs},
        AnchorCase{"east_before_wake", 390, kWake - 2 * kHourMs - 1, 120,
                   kWake - 2 * kHourMs - kDayMs},
        AnchorCase{"west_offset", 390, kMonday + 12 * kHourMs, -300, kWake + 5 * kHourMs},
        AnchorCase{"west_before_wake", 390, kWake + 5 * kHourMs - 1, -300,
                   kWake + 5 * kHourMs - kDayMs},
        AnchorCase{"west_local_date_behind", 390, kMonday + kHourMs, -300,
                   kWake + 5 * kHourMs - kDayMs},
        AnchorCase{"odd_offset", 0, kMonday, 330, kMonday - 330 * kMinuteMs},
        AnchorCase{"wake_past_midnight", 1500, kMonday + 30 * kMinuteMs, 0, kMonday + kHourMs},
        AnchorCase{"before_1970", 390, -kHourMs, 0, -kDayMs + 390 * kMinuteMs}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DayAnchorExtremesTest, NoOverflowAtTheEndsOfTheRange) {
  for (int64_t t : {kInt64Min, kInt64Min + 1, int64_t{-1}, kInt64Max - 1, kInt64Max}) {
    for (int32_t offset :
         {std::numeric_limits<int32_t>::min(), -720, 0, 840, std::numeric_limits<int32_t>::max()}) {
      for (uint16_t wake : {uint16_t{0}, uint16_t{390}, uint16_t{65535}}) {
        const auto day = wake_day(wake, t, offset);
        EXPECT_EQ(day.start_ms % 1000, 0);
        // Equality is allowed because adding a day near the top of the range may saturate.
        EXPECT_LE(day.start_ms, day.next_ms);
      }
    }
  }
  // The largest instant lies outside the calendar and counts as the epoch, midnight of 1 January
  // 1970, so the latest 06:30 is that of the day before.
  EXPECT_EQ(wake_day(390, kInt64Max, 0).start_ms, 390 * kMinuteMs - kDayMs);
}

TEST(WakeDayTest, DayLastsTwentyFourHours) {
  const auto day = wake_day(390, kWake + 5 * kHourMs, 0);
  EXPECT_EQ(day.start_ms, kWake);
  EXPECT_EQ(day.next_ms, kWake + kDayMs);
  EXPECT_EQ(local_datetime(day.start_ms, 0).weekday(), 0);
}

TEST(TrustedTimeTest, FollowsTheAnchorWhileTicksAdvance) {
  const TimeAnchor anchor{1'000'000, 5'000};
  EXPECT_EQ(trusted_time(std::nullopt, 1234, 99), 1234);
  // Ticks advanced by 65,000 - 5,000 = 60,000 since the anchor, which gives 1,060,000 whatever the
  // wall clock says.
  EXPECT_EQ(trusted_time(anchor, 9'999'999, 65'000), 1'060'000);
  EXPECT_EQ(trusted_time(anchor, 9'999'999, 5'000), 1'000'000);
  // Ticks below the anchor's cannot be measured from it, so the wall clock is used.
  EXPECT_EQ(trusted_time(anchor, 9'999'999, 4'999), 9'999'999);
  EXPECT_EQ(trusted_time(TimeAnchor{kInt64Max - 5, 0}, 0, 10), kInt64Max);
  EXPECT_EQ(trusted_time(TimeAnchor{0, kInt64Min}, 0, kInt64Max), kInt64Max);
}

}  // namespace
}  // namespace tarnwick_core
