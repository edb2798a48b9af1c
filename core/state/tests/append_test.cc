/*
 * Tests how this device appends its own events: numbering and chaining, clamping of times that run
 * backwards, the extra tamper event for a clock far behind, and refusals. The fixture opens a
 * fresh core for each test, and its helpers append events and read them back from the store, to be
 * compared with the in-memory log. The helpers take the state lock themselves and the mutex is not
 * recursive, so a test must not hold the lock when it calls one.
 */
#include "core/state/append.h"

#include <gtest/gtest.h>

#include <tuple>

#include "core/base/saturating.h"
#include "core/log/event_store.h"
#include "core/tests/test_support.h"

namespace tarnwick_core {
namespace {

constexpr int64_t kStart = 1'700'000'000'000;

class AppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto core = open_core(dir_.file("core.db"), std::make_shared<MemorySecretStore>());
    ASSERT_TRUE(core) << core.error().message();
    core_ = *core;
  }

  // Makes this device the owner of a new profile, at `now`.
  void create_profile(int64_t now) {
    auto state = core_->lock();
    const std::string id = state->keys.device_id();
    // Set in the in-memory log only: the tests here never reopen the core, so no meta entry is
    // written for replay.
    state->log.genesis_author = id;
    ASSERT_TRUE(append_own_event(
        *state, now,
        testing::members_changed({Member{id, "age1", "PC", Role::kOwner, "", false}})));
  }

  CoreResult<void> append(int64_t now, EventKind kind) {
    auto state = core_->lock();
    return append_own_event(*state, now, std::move(kind));
  }

  // The stored events in insertion order, which is the order of appending.
  std::vector<SignedEvent> stored() {
    // The temporary lock lives to the end of the statement, so the whole load runs under it.
    auto events = store_load_events(core_->lock()->store);
    EXPECT_TRUE(events);
    return events.value_or(std::vector<SignedEvent>{});
  }

  std::vector<int64_t> stored_times() {
    std::vector<int64_t> times;
    for (const auto& event : stored())
      times.push_back(event.body.at_ms);
    return times;
  }

  size_t tamper_count() {
    size_t count = 0;
    for (const auto& event : stored()) {
      count += std::holds_alternative<EventKind::Tamper>(event.body.kind.value);
    }
    return count;
  }

  testing::TempDir dir_;
  std::shared_ptr<Core> core_;
};

TEST_F(AppendTest, EventsAreNumberedAndChained) {
  create_profile(kStart);
  ASSERT_TRUE(append(kStart + 5, testing::heartbeat()));
  const auto events = stored();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].body.seq, 1u);
  EXPECT_EQ(events[0].body.prev, std::nullopt);
  EXPECT_EQ(events[0].body.at_ms, kStart);
  EXPECT_EQ(events[1].body.seq, 2u);
  // The chain link is the id computed from the previous event's body, not its sequence number.
  EXPECT_EQ(events[1].body.prev, event_id(events[0].body));
  EXPECT_TRUE(verify_event(events[1]));
  EXPECT_EQ(core_->lock()->log.accepted.size(), 2u);
}

TEST_F(AppendTest, NoProfileRefusesAndStoresNothing) {
  // Nobody is a member before a profile exists, so the device's own heartbeat is refused, and
  // neither the table nor the log may keep a trace of it.
  EXPECT_EQ(append(kStart, testing::heartbeat()).error(),
            CoreError::protocol("el autor no es miembro"));
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(core_->lock()->log.accepted.empty());
}

TEST_F(AppendTest, OwnEventsNeverGoBackInTime) {
  create_profile(kStart);
  ASSERT_TRUE(append(kStart - 1000, testing::heartbeat()));
  // One second behind is clamped: the heartbeat is stored at kStart, the time of the event before
  // it.
  EXPECT_EQ(stored_times(), (std::vector<int64_t>{kStart, kStart}));
}

TEST_F(AppendTest, ClockBehindBoundary) {
  create_profile(kStart);
  // Exactly 300,000 ms behind the latest event is still tolerated; one millisecond more, as below,
  // puts a tamper event first.
  ASSERT_TRUE(append(kStart - 300'000, testing::heartbeat()));
  EXPECT_EQ(tamper_count(), 0u);

  ASSERT_TRUE(append(kStart - 300'001, testing::heartbeat()));
  const auto events = stored();
  // The four are the member change, the tolerated heartbeat, the tamper and the late heartbeat.
  // The tolerated one was clamped to kStart, so the second comparison starts from the same time as
  // the first.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<EventKind::Tamper>(events[2].body.kind.value).what, TamperKind::kClockChanged);
  EXPECT_TRUE(std::holds_alternative<EventKind::Heartbeat>(events[3].body.kind.value));
  EXPECT_EQ(events[2].body.at_ms, kStart);
  EXPECT_EQ(events[3].body.at_ms, kStart);
  EXPECT_EQ(events[3].body.seq, 4u);

  // A tamper of its own never brings a second one.
  ASSERT_TRUE(
      append(kStart - 1'000'000, EventKind{EventKind::Tamper{TamperKind::kServiceStopped}}));
  // One from the clock jump above and the one just appended; an automatic extra would make three.
  EXPECT_EQ(tamper_count(), 2u);
  EXPECT_EQ(stored_times().back(), kStart);
}

TEST_F(AppendTest, ExtremeTimesDoNotOverflow) {
  create_profile(kStart);
  ASSERT_TRUE(append(kInt64Min, testing::heartbeat()));
  ASSERT_TRUE(append(kInt64Max, testing::heartbeat()));
  ASSERT_TRUE(append(kInt64Min, testing::heartbeat()));
  // The first minimum gives a tamper and a heartbeat, both clamped to kStart. The maximum is
  // stored as it is, and the second minimum gives another pair clamped to it: six events, two of
  // them tampers.
  EXPECT_EQ(stored_times(),
            (std::vector<int64_t>{kStart, kStart, kStart, kInt64Max, kInt64Max, kInt64Max}));
  EXPECT_EQ(tamper_count(), 2u);
}

TEST_F(AppendTest, AnEventTheStoreRefusesTakesNoEffect) {
  create_profile(kStart);
  ASSERT_TRUE(append(kStart + 5, testing::heartbeat()));
  const auto before = [&] {
    // Taken under one lock so the parts belong together, and released on return so that append can
    // lock again.
    auto state = core_->lock();
    const std::string own_head = state->log.heads.at(state->keys.device_id()).event_id;
    return std::tuple(have_map(state->log), own_head, state->log.accepted.size(),
                      latest_at_ms(state->log), events_in_order(state->log).size());
  };
  const auto held = before();
  {
    // The lock ends with this statement, while the refusal of inserts lasts until the scope
    // closes.
    testing::RefusedInserts refused(core_->lock()->store);
    EXPECT_EQ(append(kStart + 10, testing::heartbeat()).error(),
              CoreError::storage("database or disk is full"));
    // Far behind the log, the tamper that comes first is refused as well.
    EXPECT_EQ(append(kStart - 400'000, testing::heartbeat()).error(),
              CoreError::storage("database or disk is full"));
    EXPECT_EQ(before(), held);
  }

  // The next event takes the number the refused one would have had, and
  // follows the last stored one: no peer ever sees a gap.
  ASSERT_TRUE(append(kStart + 20, testing::heartbeat()));
  const auto events = stored();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].body.seq, 3u);
  EXPECT_EQ(events[2].body.prev, event_id(events[1].body));
  EXPECT_EQ(events[2].body.at_ms, kStart + 20);
  EXPECT_EQ(core_->lock()->log.accepted.size(), 3u);
  EXPECT_TRUE(core_->lock()->log.seq_gaps.empty());
}

TEST_F(AppendTest, HeartbeatTakesTheLockItself) {
  create_profile(kStart);
  ASSERT_TRUE(record_heartbeat(*core_, kStart + 1));
  EXPECT_EQ(stored_times(), (std::vector<int64_t>{kStart, kStart + 1}));
}

}  // namespace
}  // namespace tarnwick_core
