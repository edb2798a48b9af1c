/*
 * Compares the diagnostic report, as the command returns it, with its full expected text for three
 * states: no profile, a personal profile with its owner, and a family in which this device is the
 * minor. The family is built by applying events signed by test devices. The report time is passed
 * with the call where it matters, so lock state and hours come out the same on every run.
 */
#include "core/api/report.h"

#include <gtest/gtest.h>

#include <string>

#include "core/log/authorization.h"
#include "core/api/profile.h"
#include "core/tests/api_support.h"

namespace tarnwick_core {
namespace {

using testing::ApiTest;
using testing::kConfigJson;
using testing::kHour;
using testing::kMinute;
using testing::kMonday;
using testing::TestDevice;

constexpr int64_t kNineAm = kMonday + 9 * kHour;

std::string text_reply(std::string_view value) {
  std::string reply = R"({"type":"text","value":")";
  // Only the newline is escaped. The expected text must hold no quotes, backslashes or other
  // characters that JSON would escape.
  for (char c : value)
    reply += c == '\n' ? std::string("\\n") : std::string(1, c);
  return reply + "\"}";
}

// Ten platform lines go in, a to j, and the text ends at h, so i and j are dropped. Without a
// profile the lines starting with state= and auth= are left out.
TEST_F(ApiTest, ReportOfADeviceWithoutProfileKeepsEightPlatformLines) {
  EXPECT_EQ(
      call(R"({"cmd":"diagnostic_report","platform":["a","b","c","d","e","f","g","h","i","j"]})"),
      text_reply("core=0.1.0 protocol=2\n"
                 "profile=personal role=none members=0\n"
                 "locked_attempts=false reset_pending=false time_anchored=false "
                 "clock_skewed=false gaps=0\n"
                 "other_devices_last_seen=[]\n"
                 "a\nb\nc\nd\ne\nf\ng\nh"));
}

TEST_F(ApiTest, ReportOfAConfiguredDay) {
  create_profile(kMonday + 8 * kHour,
                 std::string(kConfigJson)
                     .insert(kConfigJson.size() - 1,
                             R"(,"auth":{"local":["pin","biometric"],"contact_required":false})"));
  {
    auto state = core_->lock();
    // One step past the report time is enough for locked_attempts=true.
    ASSERT_TRUE(state->store.meta_set("auth_locked_until", std::to_string(kNineAm + 1)));
    state->time_anchor = TimeAnchor{kNineAm, 5};
  }
  // With no platform lines the text ends after the device list, without a trailing newline.
  EXPECT_EQ(call(R"({"cmd":"diagnostic_report","platform":[]})", kNineAm),
            text_reply("core=0.1.0 protocol=2\n"
                       "profile=personal role=Owner members=1\n"
                       "state=locked needs_plan=true free_day=false permits_left=2 goals=1\n"
                       "auth=Pin+Biometric contact_required=false\n"
                       "locked_attempts=true reset_pending=false time_anchored=true "
                       "clock_skewed=false gaps=0\n"
                       "other_devices_last_seen=[]"));
}

TEST_F(ApiTest, ReportOfAFamilyShowsHoursSinceOtherDevices) {
  TestDevice guardian(3);
  TestDevice parent(5);
  {
    auto state = core_->lock();
    // The guardian founds the log in place of this device, so its id is set before its events are
    // applied.
    state->log.genesis_author = guardian.id();
    const int64_t at = kMonday + 8 * kHour;
    const auto config = *json::read_text<Config>(
        std::string(kConfigJson)
            .insert(kConfigJson.size() - 1, R"(,"auth":{"local":[],"contact_required":false})"));
    // Taken by value because the elements of an initializer list are const and could not be moved
    // into sign_next. The members come first, so the configuration is signed by a guardian the log
    // already knows.
    for (EventKind kind : {testing::members_changed({guardian.member(Role::kGuardian),
                                                     parent.member(Role::kGuardian),
                                                     own_member(*state, "PC", Role::kMinor)}),
                           EventKind{EventKind::ConfigChanged{config, at}}}) {
      ASSERT_TRUE(apply_event(state->log, guardian.sign_next(at, std::move(kind))));
    }
    // The guardian was last heard from at 08:00, the other one at 10:00.
    ASSERT_TRUE(
        apply_event(state->log, guardian.sign_next(kNineAm - 90 * kMinute, testing::heartbeat())));
    ASSERT_TRUE(apply_event(state->log, parent.sign_next(kNineAm + kHour, testing::heartbeat())));
  }
  // The report is made at 19:30. The guardian's heartbeat is stamped 07:30, but its earlier events
  // carry 08:00 and the later time counts: 11.5 hours give 11h, where 07:30 would give 12h. The
  // other guardian's 10:00 is 9.5 hours back and gives 9h, so hours are rounded down.
  const std::string reply = call(R"({"cmd":"diagnostic_report","platform":["os=Debian 12"]})",
                                 kNineAm + 10 * kHour + 30 * kMinute);
  // The auth= field is empty because the configuration lists no local methods.
  EXPECT_EQ(reply, text_reply("core=0.1.0 protocol=2\n"
                              "profile=family role=Minor members=3\n"
                              "state=locked needs_plan=true free_day=false permits_left=2 goals=1\n"
                              "auth= contact_required=false\n"
                              "locked_attempts=false reset_pending=false time_anchored=false "
                              "clock_skewed=false gaps=0\n"
                              "other_devices_last_seen=[11h,9h]\n"
                              "os=Debian 12"));
  // At 09:00 the 10:00 heartbeat still lies an hour ahead, and the list must show plain hours
  // without a sign.
  EXPECT_NE(call(R"({"cmd":"diagnostic_report","platform":[]})", kNineAm).find("[0h,1h]"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnwick_core
