/*
 * Drives LAN discovery pass by pass against a scripted core and an in-memory mDNS, with the time
 * passed in as a plain number. Each test sets the tags the core hands out or queues resolved
 * services, runs passes, then checks the mDNS calls, the addresses offered to the core and the
 * wake sent to the sync. The fixture keeps the receiving end of that wake, so a test can tell
 * whether an accepted address reached the sync.
 */
#include "desktop/agent/lan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/mdns_double.h"

namespace tarnwick_agent {
namespace {

using tarnwick_platform::MdnsResult;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A core whose tag per time and whose known members' tags the test sets.
class FakeDiscoveryCore : public DiscoveryCore {
 public:
  // The entry in force is the last one at or before now_ms: with entries at 1000 and 5000, 2000
  // gives the first tag and 5000 already the second. Before the first entry, or with no entries,
  // there is no tag. An entry holding nullopt ends the tag from that time on.
  std::optional<std::string> discovery_tag(int64_t now_ms) override {
    auto found = tags.upper_bound(now_ms);
    if (found == tags.begin()) return std::nullopt;
    return std::prev(found)->second;
  }
  bool parse_peer_addrs(int64_t, std::string_view tag, std::string_view address,
                        uint16_t port) override {
    // Recorded before the verdict, so refused addresses show up too.
    tried.push_back(std::string(tag) + " " + std::string(address) + " " + std::to_string(port));
    return tag == member_tag && address.starts_with("192.168.");
  }

  std::map<int64_t, std::optional<std::string>> tags;  // from each time on
  std::string member_tag = "00000000000000aa";
  std::vector<std::string> tried;
};

MdnsResult resolved(std::string full_name, std::vector<std::string> addresses) {
  return {MdnsResult::Kind::kResolved, std::move(full_name), std::move(addresses), 47800};
}

class LanDiscoveryTest : public ::testing::Test {
 protected:
  LanDiscoveryTest() {
    // The sender exists only once this body runs, which is why both members are optionals filled
    // here. discovery_ is declared last and so destroyed first, while the core and the mDNS it was
    // given are still alive.
    auto [sender, receiver] = new_sync_wake();
    wake_ = std::move(receiver);
    discovery_.emplace(core_, mdns_, std::move(sender));
  }

  // The deadline is already due, so this polls without waiting. It also consumes the wake: a
  // second call returns false unless another one was sent.
  bool woken() { return wake_->wait_until(std::chrono::steady_clock::now()); }

  FakeDiscoveryCore core_;
  tarnwick_platform::InMemoryMdns mdns_;
  std::optional<SyncWakeReceiver> wake_;
  std::optional<LanDiscovery> discovery_;
};

TEST_F(LanDiscoveryTest, WithoutATagNothingIsAnnounced) {
  discovery_->pass(1'000, 0ms);
  discovery_->pass(2'000, 0ms);
  EXPECT_TRUE(mdns_.calls().empty());
}

TEST_F(LanDiscoveryTest, TheAnnouncementFollowsTheTagFromDayToDay) {
  core_.tags = {{1'000, "1111111111111111"}, {5'000, "2222222222222222"}, {9'000, std::nullopt}};
  // The passes at 2000, 6000 and 10000 see an unchanged tag and must add no call. At 9000 the tag
  // ends, so there is a withdrawal with no announcement after it.
  for (int64_t now : {1'000, 2'000, 5'000, 6'000, 9'000, 10'000}) discovery_->pass(now, 0ms);
  EXPECT_THAT(mdns_.calls(), ElementsAre("announce 1111111111111111._twk._udp.local.",
                                         "withdraw 1111111111111111._twk._udp.local.",
                                         "announce 2222222222222222._twk._udp.local.",
                                         "withdraw 2222222222222222._twk._udp.local."));
  const auto announced = mdns_.announced();
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0].instance, "1111111111111111");
  EXPECT_EQ(announced[0].service_type, "_twk._udp.local.");
  EXPECT_EQ(announced[0].host_name, "1111111111111111.local.");
  EXPECT_EQ(announced[0].port, 47800);
}

// The refused announcement still counts as a call and is not repeated at 3000, although mDNS
// accepts again by then. The change of tag at 5000 withdraws the old name first, then announces
// the new one.
TEST_F(LanDiscoveryTest, AFailedRegistrationWaitsForTheNextTag) {
  core_.tags = {{1'000, "1111111111111111"}, {5'000, "2222222222222222"}};
  mdns_.refuse_announcements("no network");
  discovery_->pass(1'000, 0ms);
  discovery_->pass(2'000, 0ms);
  mdns_.refuse_announcements(std::nullopt);
  discovery_->pass(3'000, 0ms);
  discovery_->pass(5'000, 0ms);
  EXPECT_THAT(mdns_.calls(), ElementsAre("announce 1111111111111111._twk._udp.local.",
                                         "withdraw 1111111111111111._twk._udp.local.",
                                         "announce 2222222222222222._twk._udp.local."));
}

TEST_F(LanDiscoveryTest, AMatchStoresTheFirstGoodAddressAndWakesTheSyncOnce) {
  mdns_.queue(resolved("00000000000000aa._twk._udp.local.",
                       {"203.0.113.5", "192.168.1.20", "192.168.1.30"}));
  discovery_->pass(1'000, 0ms);
  EXPECT_THAT(core_.tried, ElementsAre("00000000000000aa 203.0.113.5 47800",
                                       "00000000000000aa 192.168.1.20 47800"));
  EXPECT_TRUE(woken());
  EXPECT_FALSE(woken());
}

// Only the last result reaches the core, which refuses its tag, so no wake follows. The third
// differs from a valid name just by the missing final dot.
TEST_F(LanDiscoveryTest, OtherResultsAndOtherServiceTypesAreDropped) {
  mdns_.queue(MdnsResult{});
  mdns_.queue(resolved("00000000000000aa._other._udp.local.", {"192.168.1.20"}));
  mdns_.queue(resolved("00000000000000aa._twk._udp.local", {"192.168.1.20"}));
  mdns_.queue(resolved("00000000000000bb._twk._udp.local.", {"192.168.1.20"}));
  for (int i = 0; i < 4; ++i) discovery_->pass(1'000, 0ms);
  EXPECT_THAT(core_.tried, ElementsAre("00000000000000bb 192.168.1.20 47800"));
  EXPECT_FALSE(woken());
}

}  // namespace
}  // namespace tarnwick_agent
