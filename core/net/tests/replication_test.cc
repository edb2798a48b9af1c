// Two real cores replicating over real QUIC on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/net/quic_peer_net.h"
#include "core/net/sync_round.h"
#include "core/net/tests/net_fixture.h"

namespace tarnwick_core::testing {
namespace {

constexpr int64_t kTick = 3'600'000;

EventKind pass(uint16_t minutes) {
  return EventKind{EventKind::PassStarted{minutes}};
}

class Replication : public ::testing::Test {
 protected:
  void SetUp() override {
    make_profile(owner, {&laptop});
    const PeerAddress owner_address = owner.listen();
    const PeerAddress laptop_address = laptop.listen();
    know_address(owner, laptop, laptop_address);
    know_address(laptop, owner, owner_address);
  }

  CoreResult<uint32_t> round(NetDevice& device, int64_t wall_ms = kNetStart + 60'000) {
    return sync_round(device.core, wall_ms, kTick);
  }

  // The accepting side stores what it received after the dialer is done,
  // and tells nobody: wait for it.
  static void wait_for_count(const NetDevice& device, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (device.stored_count() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  NetDevice owner;
  NetDevice laptop;
};

TEST_F(Replication, AJoinedDeviceCatchesUpAndBothLogsEndIdentical) {
  // The new member knows only its inviter: its first round brings it the
  // profile, the member list that names it included.
  auto first = round(laptop);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(laptop.stored_texts(), owner.stored_texts());
  ASSERT_EQ(laptop.core->lock()->log.members.size(), 2u);

  // Either side's new events reach the other in one round, both ways.
  laptop.append(kNetStart + 1'000, pass(10));
  owner.append(kNetStart + 2'000, pass(20));
  auto second = round(owner);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, 1u);
  wait_for_count(laptop, owner.stored_count());
  EXPECT_EQ(owner.stored_texts(), laptop.stored_texts());

  // Nothing new: both sides send only hello and done.
  auto third = round(laptop);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 1u);
  EXPECT_EQ(owner.stored_texts(), laptop.stored_texts());
}

TEST_F(Replication, APeerThatGoesAwayMidRoundLosesNothingAndTheNextRoundCompletes) {
  ASSERT_TRUE(round(laptop));
  for (int i = 0; i < 2'000; ++i)
    owner.append(kNetStart + 1'000 + i, pass(1));
  const auto before = laptop.stored_texts();

  // The owner's endpoint goes away while it sends to the laptop.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    owner.core->peer_net_slot().clear();
  });
  auto cut = round(laptop);
  killer.join();
  ASSERT_TRUE(cut) << cut.error().message();
  // Nothing the laptop held is gone, and whatever it stored is the owner's.
  const auto after_cut = laptop.stored_texts();
  const auto all = owner.stored_texts();
  EXPECT_TRUE(std::includes(after_cut.begin(), after_cut.end(), before.begin(), before.end()));
  EXPECT_TRUE(std::includes(all.begin(), all.end(), after_cut.begin(), after_cut.end()));

  know_address(laptop, owner, owner.listen());
  auto next = round(laptop);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, 1u);
  EXPECT_EQ(laptop.stored_texts(), owner.stored_texts());
}

TEST_F(Replication, ADeviceThatIsNoMemberIsTurnedAwayAndGetsNothing) {
  NetDevice stranger;
  {
    auto state = stranger.core->lock();
    state->log.genesis_author = owner.id();
    ASSERT_TRUE(state->store.meta_set("genesis_author", owner.id()));
    state->peer.pairing_peer = owner.node_id();
  }
  know_address(stranger, owner, owner.listen());
  auto refused = sync_round(stranger.core, kNetStart, kTick);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(*refused, 0u);
  EXPECT_EQ(stranger.stored_count(), 0u);
}

TEST_F(Replication, ADeviceWithoutAProfileDialsNobody) {
  NetDevice fresh;
  auto refused = sync_round(fresh.core, kNetStart, kTick);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::protocol("no profile"));
  EXPECT_FALSE(fresh.core->lock()->time_anchor);
}

}  // namespace
}  // namespace tarnwick_core::testing
