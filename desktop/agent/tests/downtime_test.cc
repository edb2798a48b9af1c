/*
 * Checks how the agent tells from its last heartbeat whether it was down while the machine was
 * running. A time is written to a file as digits, read back by a parser that turns bad text into
 * 0, and compared with the present time and the time since boot. Because 0 counts as no heartbeat,
 * damaged or missing files report no downtime.
 */
#include "desktop/agent/downtime.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/files.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_agent {
namespace {

// Surrounding whitespace is dropped, including the Unicode spaces U+00A0 and U+3000. That literal
// is split because "\xa042" would be read as one longer hex escape. The largest int64_t is
// accepted, while one more overflows and gives 0.
TEST(ParseHeartbeat, ReadsOnlyASignedDecimalNumber) {
  struct Case {
    std::string text;
    int64_t value;
  };
  for (const auto& c : std::vector<Case>{
           {"1797480342123", 1797480342123},
           {"1797480342123\n", 1797480342123},
           {"  42 \r\n", 42},
           {"\xc2\xa0"
            "42\xe3\x80\x80",
            42},
           {"+42", 42},
           {"-42", -42},
           {"0", 0},
           {"", 0},
           {"   ", 0},
           {"+", 0},
           {"-", 0},
           {"+-4", 0},
           {"12ab34", 0},
           {"4 2", 0},
           {"0x10", 0},
           {"9223372036854775807", INT64_MAX},
           {"9223372036854775808", 0},
           {"-9223372036854775809", 0},
           {"42\xff", 0},
       }) {
    EXPECT_EQ(parse_heartbeat(c.text), c.value) << testing::PrintToString(c.text);
  }
}

TEST(HeartbeatText, IsDigitsOnlyAndZeroBefore1970) {
  EXPECT_EQ(heartbeat_text(1797480342123), "1797480342123");
  EXPECT_EQ(heartbeat_text(0), "0");
  EXPECT_EQ(heartbeat_text(-5), "0");
  EXPECT_EQ(parse_heartbeat(heartbeat_text(1797480342123)), 1797480342123);
}

TEST(IsDowntime, FollowsTheThresholdAndTheTimeSinceBoot) {
  constexpr int64_t kNow = 1797480342123;
  constexpr int64_t kHour = 3600000;
  struct Case {
    const char* what;
    int64_t heartbeat;
    int64_t uptime;
    bool downtime;
  };
  // Downtime needs a gap of more than 300000 ms that is also shorter than the uptime. A heartbeat
  // 20 minutes old after 10 minutes of uptime passes the first test but fails the second: the
  // machine itself was off for part of the gap.
  for (const auto& c : std::vector<Case>{
           {"no heartbeat", 0, 2 * kHour, false},
           {"negative heartbeat", -1, 2 * kHour, false},
           {"exactly the threshold", kNow - 300000, 2 * kHour, false},
           {"one past the threshold", kNow - 300001, 2 * kHour, true},
           {"an hour down in two hours up", kNow - kHour, 2 * kHour, true},
           {"heartbeat before boot", kNow - 20 * 60000, 10 * 60000, false},
           {"gap equal to uptime", kNow - kHour, kHour, false},
           {"heartbeat in the future", kNow + 60000, 2 * kHour, false},
       }) {
    EXPECT_EQ(is_downtime(c.heartbeat, kNow, c.uptime), c.downtime) << c.what;
  }
}

TEST(DowntimeSinceHeartbeat, ReadsTheAliveFile) {
  tarnwick_platform::testing_support::ScratchDir dir;
  auto alive = dir / "alive";
  tarnwick_platform::FakeClock clock;
  clock.set_wall_ms(1797480342123);
  clock.set_tick_ms(7200000);
  EXPECT_FALSE(downtime_since_heartbeat(alive, clock));

  std::ofstream(alive) << heartbeat_text(1797480342123 - 300001);
  EXPECT_TRUE(downtime_since_heartbeat(alive, clock));

  std::ofstream(alive, std::ios::trunc) << "garbage";
  EXPECT_FALSE(downtime_since_heartbeat(alive, clock));

  // This is the same heartbeat that counted as downtime above, 300001 ms before the first clock
  // time. With the present read as 0 it lies in the future, so the answer turns to false.
  std::ofstream(alive, std::ios::trunc) << " 1797480042122\n";
  clock.set_wall_ms(-1);  // a clock set before 1970 reads as 0
  EXPECT_FALSE(downtime_since_heartbeat(alive, clock));
}

// The file is kept open between ticks, yet it must end each write holding
// exactly the latest time, also after someone removed or replaced it.
TEST(AliveFile, HoldsTheLastWriteOnlyWhateverHappensToTheFile) {
  tarnwick_platform::testing_support::ScratchDir dir;
  const std::filesystem::path path = dir.path() / "alive";
  // A read error and an absent file both show as "<missing>", so neither can pass for a written
  // time.
  const auto content = [&] {
    return tarnwick_platform::read_file(path).value_or(std::nullopt).value_or("<missing>");
  };
  AliveFile alive(path);
  alive.write(1797480342123);
  EXPECT_EQ(content(), "1797480342123");
  alive.write(42);
  EXPECT_EQ(content(), "42") << "a shorter time leaves nothing of the longer one";
  alive.write(-5);
  EXPECT_EQ(content(), "0");

  std::filesystem::remove(path);
  alive.write(1797480342124);
  EXPECT_EQ(content(), "1797480342124") << "created again when missing";

  std::ofstream(dir.path() / "other") << "1";
  // The rename puts a different file under the path. A handle kept open would still point to the
  // old one, so the write has to notice the exchange.
  std::filesystem::rename(dir.path() / "other", path);
  alive.write(1797480342125);
  EXPECT_EQ(content(), "1797480342125") << "the replacing file gets the time";
}

}  // namespace
}  // namespace tarnwick_agent
