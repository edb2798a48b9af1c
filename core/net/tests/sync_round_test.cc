/*
 * Tests the steps that work on a device's core state around a sync round: choosing the time
 * anchor, recording clock skew, noting silent members and pruning the store. The fixture builds a
 * profile of one real core and one TestDevice that only signs events. Tests put samples, events or
 * notices into the locked state, call one step with explicit clock values, then read back the
 * anchor, the log or the stored notices. No test waits for real time, so the limits are checked to
 * the millisecond.
 */
#include "core/net/sync_round.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log/authorization.h"
#include "core/net/tests/net_fixture.h"

namespace tarnwick_core::testing {
namespace {

using ::testing::ElementsAre;

// The tick reading that reanchor gets as now; the samples below are dated relative to it.
constexpr int64_t kTickNow = 200'000'000;

// One device of a profile whose other member is a TestDevice.
class RoundEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    make_profile(device, {});
    // The second member has no core of its own, so it joins through a membership event and not
    // through make_profile.
    device.append(kNetStart,
                  members_changed({device.member(Role::kOwner), peer.member(Role::kOwner)}));
  }

  // Replaces the whole sample map and writes the time source setting on every call, so no case
  // inherits either from the one before it.
  std::optional<TimeAnchor> anchor_after(std::map<std::string, TimeSample> samples,
                                         int64_t wall_now, bool own_source = false) {
    auto state = device.core->lock();
    state->peer.time_samples = std::move(samples);
    EXPECT_TRUE(state->store.meta_set("time_source", own_source ? "1" : "0"));
    reanchor(*state, wall_now, kTickNow);
    return state->time_anchor;
  }

  // Counts in the log in memory, not in the store. It takes the core lock itself, so callers let
  // go of theirs first.
  size_t tamper_events() {
    auto state = device.core->lock();
    size_t count = 0;
    for (const auto& [id, event] : state->log.accepted)
      count += std::holds_alternative<EventKind::Tamper>(event.body.kind.value);
    return count;
  }

  // Applies an event signed by the peer straight to the log in memory, as the member's latest sign
  // of life.
  void peer_event(int64_t at_ms) {
    auto state = device.core->lock();
    ASSERT_TRUE(apply_event(state->log, peer.sign_next(at_ms, heartbeat())));
  }

  NetDevice device;
  TestDevice peer{5};
};

// The device's own clock, 2,000 at kTickNow, takes part as one more estimate: 1,000 and 5,000 with
// it give the median 2,000. An estimate is first moved on by its age, so 1,000 taken 4,000 ms ago
// counts as 5,000, the middle of 2,000, 5,000 and 9,000. A time source's sample is not moved on:
// it becomes the anchor together with its own tick.
TEST_F(RoundEnd, TheAnchorIsTheNewestTimeSourceElseTheMedianEstimate) {
  const int64_t fresh_edge = kTickNow - kSampleFreshnessMs;
  const struct {
    const char* what;
    std::map<std::string, TimeSample> samples;
    bool own_source;
    TimeAnchor anchor;
  } cases[] = {
      {"own clock as a time source", {{"a", {9'000, kTickNow - 5, true}}}, true, {2'000, kTickNow}},
      {"a newer time source", {{"a", {9'000, kTickNow, true}}}, false, {9'000, kTickNow}},
      {"median of three",
       {{"a", {1'000, kTickNow, false}}, {"b", {5'000, kTickNow, false}}},
       false,
       {2'000, kTickNow}},
      {"upper middle of two", {{"a", {1'000, kTickNow, false}}}, false, {2'000, kTickNow}},
      {"estimates carried to now",
       {{"a", {1'000, kTickNow - 4'000, false}}, {"b", {9'000, kTickNow, false}}},
       false,
       {5'000, kTickNow}},
      {"a sample at the freshness edge",
       {{"a", {7'000, fresh_edge, true}}},
       false,
       {7'000, fresh_edge}},
      {"a sample past it", {{"a", {7'000, fresh_edge - 1, true}}}, false, {2'000, kTickNow}},
      {"a sample from the future", {{"a", {7'000, kTickNow + 1, true}}}, false, {2'000, kTickNow}},
  };
  for (const auto& c : cases) {
    auto anchor = anchor_after(c.samples, 2'000, c.own_source);
    // Stops here on an empty result, since the next lines dereference it.
    ASSERT_TRUE(anchor) << c.what;
    EXPECT_EQ(anchor->anchor_ms, c.anchor.anchor_ms) << c.what;
    EXPECT_EQ(anchor->anchor_tick_ms, c.anchor.anchor_tick_ms) << c.what;
  }
}

// The limit itself is still allowed in either direction; one millisecond more starts an excursion.
// The clock_skewed flag holds back further events until a check within the limit clears it.
TEST_F(RoundEnd, AClockSkewIsRecordedOncePerExcursion) {
  const int64_t wall = kNetStart + 10'000;
  auto skew = [&](int64_t by) {
    auto state = device.core->lock();
    ASSERT_TRUE(check_clock_skew(*state, wall, wall + by));
  };
  skew(kClockSkewLimitMs);
  EXPECT_EQ(tamper_events(), 0u);
  skew(kClockSkewLimitMs + 1);
  EXPECT_EQ(tamper_events(), 1u);
  // Going from too far ahead to too far behind without a check within the limit between them is
  // still the same excursion, so the count stays at 1.
  skew(-kClockSkewLimitMs - 1);
  EXPECT_EQ(tamper_events(), 1u);
  skew(0);
  EXPECT_FALSE(device.core->lock()->clock_skewed);
  skew(kClockSkewLimitMs + 1);
  EXPECT_EQ(tamper_events(), 2u);
  EXPECT_TRUE(device.core->lock()->clock_skewed);
}

// The flag follows the clock even where no event is recorded, here in a core for which no profile
// was made.
TEST(ClockSkew, WithoutMembersNothingIsRecordedButTheFlagIsSet) {
  NetDevice lone;
  auto state = lone.core->lock();
  ASSERT_TRUE(check_clock_skew(*state, kNetStart, kNetStart + kClockSkewLimitMs + 1));
  EXPECT_TRUE(state->clock_skewed);
  EXPECT_TRUE(state->log.accepted.empty());
}

TEST_F(RoundEnd, ASilentMemberGetsOneNoticePerSilence) {
  const int64_t seen = kNetStart + 1'000;
  peer_event(seen);
  auto notices_at = [&](int64_t now) {
    auto state = device.core->lock();
    EXPECT_TRUE(note_silent_devices(*state, now));
  };
  notices_at(seen + kUnseenLimitMs);
  EXPECT_TRUE(device.notice_texts().empty());
  // The second call finds the same silence. The notice id is built from the time last seen, which
  // has not changed, so one notice remains and keeps the at_ms of the first call.
  notices_at(seen + kUnseenLimitMs + 1);
  notices_at(seen + kUnseenLimitMs + 2);
  EXPECT_THAT(device.notice_texts(),
              ElementsAre(R"({"id":"silent:)" + peer.id() + ":unseen:" + std::to_string(seen) +
                          R"(","kind":{"notice":"device_silent"},"at_ms":)" +
                          std::to_string(seen + kUnseenLimitMs + 1) + "}"));

  // Seen again after more than a day: a gap, noticed until it ages out.
  const int64_t back = seen + kGapLimitMs + 1;
  peer_event(back);
  // The gap is measured between the peer's two events, back - seen = 86,400,001 ms, and not up to
  // the time of this call. The earlier unseen notice stays, which makes two.
  notices_at(back + 1);
  ASSERT_EQ(device.notice_texts().size(), 2u);
  EXPECT_THAT(device.notice_texts()[0], ::testing::HasSubstr(":gap:86400001"));
}

TEST_F(RoundEnd, PruningKeepsTheCutTheRulesAndUndeliveredNotices) {
  device.append(kNetStart + 1'000, heartbeat());
  device.append(kNetStart + 1'001, heartbeat());
  // The second heartbeat lies exactly on the cut and the first 1 ms before it, so the pair shows
  // that the cut itself is kept.
  const int64_t cut = kNetStart + 1'001;
  {
    auto state = device.core->lock();
    for (const auto& [id, at] :
         {std::pair<std::string, int64_t>{"a", cut - 1}, {"b", cut - 1}, {"c", cut}}) {
      ASSERT_TRUE(state->store.insert_notice({id, NoticeKind{NoticeKind::TamperAlert{}}, at}));
    }
    // Leaves one notice for each reason: a is delivered and before the cut, so it goes; b is as
    // old but undelivered; c is delivered but on the cut.
    ASSERT_TRUE(state->store.execute("UPDATE notices SET delivered = 1 WHERE id IN ('a', 'c')"));
  }
  const size_t before = device.stored_count();
  {
    auto state = device.core->lock();
    // The cut is the given time less kRetentionMs, so adding it here puts the cut exactly where
    // the events and notices were placed.
    ASSERT_TRUE(prune_store(*state, cut + kRetentionMs));
    // The log in memory keeps what the store let go.
    EXPECT_EQ(state->log.accepted.size(), before);
  }
  // Only the heartbeat before the cut goes; the profile's events are kept.
  EXPECT_EQ(device.stored_count(), before - 1);
  auto notices = device.notice_texts();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_THAT(notices[0], ::testing::HasSubstr(R"("id":"b")"));
  EXPECT_THAT(notices[1], ::testing::HasSubstr(R"("id":"c")"));
}

}  // namespace
}  // namespace tarnwick_core::testing
