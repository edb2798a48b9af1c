/*
 * Tests the conversion of zone offsets to minutes, the clock that reads the system's time and
 * zone, and the fake clock that moves only when told to. The zone tests change TZ for the whole
 * process, so their fixture saves and restores it.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace tarnwick_platform {
namespace {

TEST(OffsetSecondsToMinutes, TruncatesTowardZero) {
  struct Case {
    long seconds;
    int32_t minutes;
  };
  // -1079 s is -17.98 minutes and must give -17, where rounding down would give -18.
  for (const auto& c : {Case{0, 0}, Case{3600, 60}, Case{-18000, -300}, Case{19800, 330},
                        Case{59, 0}, Case{-59, 0}, Case{-61, -1}, Case{-1079, -17}}) {
    EXPECT_EQ(offset_seconds_to_minutes(c.seconds), c.minutes) << c.seconds;
  }
}

// Sets TZ for one test and puts the old value back.
class ZoneFixture : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = getenv("TZ")) {
      old_ = old;
    }
  }
  void TearDown() override {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // An unset TZ is not the same as an empty one, so a variable that was absent is removed
      // again.
      unsetenv("TZ");
    }
    // Makes the C library take up the restored zone at once.
    tzset();
  }
  std::optional<std::string> old_;
};

TEST_F(ZoneFixture, OffsetFollowsTheLocalZone) {
  SystemClock clock;
  // POSIX zone strings count westward, so "-5:30" lies east of UTC and gives 330. The last zone is
  // 59 seconds west, which truncates to 0.
  for (const auto& [zone, minutes] : std::vector<std::pair<std::string, int32_t>>{
           {"UTC0", 0}, {"<+0530>-5:30", 330}, {"<-0345>3:45", -225}, {"<-00>0:0:59", 0}}) {
    setenv("TZ", zone.c_str(), 1);
    EXPECT_EQ(clock.utc_offset_minutes(), minutes) << zone;
  }
}

TEST(SystemClock, ReadsTheMachineClocks) {
  SystemClock clock;
  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);
  // tv_sec drops up to 999 ms; the rest of the tolerance allows for the time between the two
  // readings.
  EXPECT_NEAR(static_cast<double>(clock.wall_ms()), real.tv_sec * 1000.0, 2000.0);
  int64_t first = clock.tick_ms();
  EXPECT_GT(first, 0);
  EXPECT_GE(clock.tick_ms(), first);
}

TEST(FakeClock, AdvancesBothClocksTogether) {
  FakeClock clock;
  clock.set_wall_ms(1000);
  clock.set_tick_ms(50);
  clock.set_utc_offset_minutes(-300);
  clock.advance_ms(250);
  EXPECT_EQ(clock.wall_ms(), 1250);
  EXPECT_EQ(clock.tick_ms(), 300);
  EXPECT_EQ(clock.utc_offset_minutes(), -300);
}

}  // namespace
}  // namespace tarnwick_platform
