/*
 * The tests pin the discovery tag and day to fixed values, then check how an announced tag and
 * address lead to a stored peer address. The fixture builds an owner's profile whose members have
 * chosen node ids and usually appends a known discovery key, so a test can compute the tag a
 * member would announce. Those tags come from discovery_tag_hmac itself, so only the fixed-value
 * test ties the format to an outside result. Most matching tests check both the return value and
 * the stored addresses.
 */
#include "core/net/discovery.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/tests/profile_fixture.h"
#include "core/tests/test_support.h"

namespace tarnwick_core::testing {
namespace {

// A day well after the profile's start, and a time in its middle.
constexpr int64_t kDay = 19'700;
// Midday is 12 hours from either day boundary, so discovery_day gives exactly kDay.
constexpr int64_t kNoon = kDay * 86'400'000 + 43'200'000;

const std::string kMemberNode(64, 'b');
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The hex must decode to at least 32 bytes, because the span takes 32 from the buffer without
// checking its size.
SecretKey32 key_of(const std::string& hex) {
  auto bytes = unhex(hex);
  return SecretKey32(std::span<const uint8_t, 32>(bytes.data(), 32));
}

TEST(DiscoveryTagHmac, MatchesAnIndependentHmac) {
  // Made with Python's hmac module over b"twk/mdns/v1\0" + b"ab" * 32 +
  // (19700).to_bytes(8, "big"), keyed by the bytes 0 to 31.
  std::string endpoint;
  // The endpoint id enters the HMAC as its 64 characters of text, not as the 32 bytes they encode.
  for (int i = 0; i < 32; ++i) endpoint += "ab";
  EXPECT_EQ(discovery_tag_hmac(key_of(kKeyHex), endpoint, 19'700), "62205dc3de93d29e");
}

TEST(DiscoveryDay, RoundsDownInUtc) {
  EXPECT_EQ(discovery_day(0), 0);
  EXPECT_EQ(discovery_day(86'399'999), 0);
  EXPECT_EQ(discovery_day(86'400'000), 1);
  // Plain integer division would truncate toward zero and put -1 in day 0.
  EXPECT_EQ(discovery_day(-1), -1);
}

class DiscoveryTest : public ProfileFixture {
 protected:
  // The node id is replaced so that the member's tag can be computed in advance.
  Member member_with_node(int number, const std::string& node) {
    Member member = peer(number).member(Role::kOwner);
    member.node_id = node;
    return member;
  }

  void profile_with_key(std::vector<Member> others) {
    create_profile(Role::kOwner, std::move(others));
    append(kProfileStart, EventKind{EventKind::DiscoveryKey{kKeyHex}});
  }

  std::string member_tag(int64_t day) { return discovery_tag_hmac(key_of(kKeyHex), kMemberNode, day); }

  // Copies the list under the lock. An unknown node and an empty list both come back as empty.
  std::vector<PeerAddress> stored(const std::string& node) {
    auto state = core_->lock();
    auto found = state->peer.peer_addrs.find(node);
    return found == state->peer.peer_addrs.end() ? std::vector<PeerAddress>{} : found->second;
  }
};

TEST_F(DiscoveryTest, WithoutADiscoveryKeyNothingIsAnnouncedOrMatched) {
  create_profile(Role::kOwner, {member_with_node(1, kMemberNode)});
  EXPECT_FALSE(discovery_tag(*core_, kNoon));
  // The tag is well formed and belongs to a member, so the missing key is what prevents the match.
  EXPECT_FALSE(parse_peer_addrs(*core_, kNoon, member_tag(kDay), "192.168.1.20", 47800));
  EXPECT_TRUE(stored(kMemberNode).empty());
}

TEST_F(DiscoveryTest, TheTagIsThisDevicesEndpointIdForTheDay) {
  profile_with_key({});
  const std::string node = core_->lock()->keys.node_id();
  EXPECT_EQ(discovery_tag(*core_, kNoon), discovery_tag_hmac(key_of(kKeyHex), node, kDay));
  // The first millisecond of the next day already gives the next day's tag.
  EXPECT_EQ(discovery_tag(*core_, (kDay + 1) * 86'400'000),
            discovery_tag_hmac(key_of(kKeyHex), node, kDay + 1));
}

TEST_F(DiscoveryTest, KeysThatAreNotThirtyTwoHexBytesAreSkipped) {
  create_profile(Role::kOwner, {member_with_node(1, kMemberNode)});
  // One byte too short, one byte too long, and the right length with a digit that is not hex.
  for (const std::string& bad : {std::string(62, 'a'), std::string(66, 'a'),
                                std::string(63, 'a') + "g"}) {
    append(kProfileStart, EventKind{EventKind::DiscoveryKey{bad}});
  }
  std::string upper = kKeyHex;
  for (char& c : upper) c = char(std::toupper(c));
  // The same key bytes in upper case must still be accepted. The match below shows that neither
  // the bad keys before it nor the other valid key after it gets in the way.
  append(kProfileStart, EventKind{EventKind::DiscoveryKey{upper}});
  append(kProfileStart, EventKind{EventKind::DiscoveryKey{std::string(64, 'c')}});
  EXPECT_TRUE(parse_peer_addrs(*core_, kNoon, member_tag(kDay), "192.168.1.20", 47800));
}

// An empty `stored` means that the call must return false and leave nothing behind.
struct AddressCase {
  const char* address;
  uint16_t port;
  std::optional<PeerAddress> stored;
};

class DiscoveryAddressTest : public DiscoveryTest,
                             public ::testing::WithParamInterface<AddressCase> {};

TEST_P(DiscoveryAddressTest, OnlyPrivateAddressesAndARealPortAreStored) {
  profile_with_key({member_with_node(1, kMemberNode)});
  const AddressCase& c = GetParam();
  EXPECT_EQ(parse_peer_addrs(*core_, kNoon, member_tag(kDay), c.address, c.port),
            c.stored.has_value());
  EXPECT_EQ(stored(kMemberNode),
            c.stored ? std::vector<PeerAddress>{*c.stored} : std::vector<PeerAddress>{});
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, DiscoveryAddressTest,
    ::testing::Values(AddressCase{"192.168.1.20", 47800, PeerAddress{"192.168.1.20", 47800}},
                      AddressCase{"10.1.2.3", 1, PeerAddress{"10.1.2.3", 1}},
                      AddressCase{"172.16.0.1", 47800, PeerAddress{"172.16.0.1", 47800}},
                      AddressCase{"172.31.255.255", 47800, PeerAddress{"172.31.255.255", 47800}},
                      AddressCase{"127.0.0.1", 47800, PeerAddress{"127.0.0.1", 47800}},
                      AddressCase{"[fd00::5]", 47800, PeerAddress{"fd00::5", 47800}},
                      AddressCase{"::1", 47800, PeerAddress{"::1", 47800}},
                      AddressCase{"203.0.113.5", 47800, std::nullopt},
                      AddressCase{"172.32.0.1", 47800, std::nullopt},
                      AddressCase{"fe80::1", 47800, std::nullopt},
                      AddressCase{"224.0.0.251", 47800, std::nullopt},
                      AddressCase{"0.0.0.0", 47800, std::nullopt},
                      AddressCase{"192.168.1.20", 0, std::nullopt},
                      AddressCase{"127.1", 47800, std::nullopt},
                      AddressCase{"192.168.1.20:47800", 47800, std::nullopt}));

// One day of tolerance covers devices whose clocks fall on either side of midnight; two days is
// refused in both directions.
TEST_F(DiscoveryTest, AMemberOneDayAheadOrBehindStillMatches) {
  profile_with_key({member_with_node(1, kMemberNode)});
  EXPECT_TRUE(parse_peer_addrs(*core_, kNoon, member_tag(kDay - 1), "10.0.0.1", 47800));
  EXPECT_TRUE(parse_peer_addrs(*core_, kNoon, member_tag(kDay + 1), "10.0.0.2", 47800));
  EXPECT_FALSE(parse_peer_addrs(*core_, kNoon, member_tag(kDay + 2), "10.0.0.3", 47800));
  EXPECT_FALSE(parse_peer_addrs(*core_, kNoon, member_tag(kDay - 2), "10.0.0.4", 47800));
  // The tag is compared as text: upper case is another tag.
  std::string upper = member_tag(kDay);
  for (char& c : upper) c = char(std::toupper(c));
  EXPECT_FALSE(parse_peer_addrs(*core_, kNoon, upper, "10.0.0.5", 47800));
  // Only the second accepted address remains, which also shows that the three refused calls after
  // it stored nothing.
  EXPECT_EQ(stored(kMemberNode), (std::vector<PeerAddress>{{"10.0.0.2", 47800}}));
}

TEST_F(DiscoveryTest, ThisDevicesOwnAnnouncementNeverMatches) {
  const std::string own = core_->lock()->keys.node_id();
  // A member is given this device's own node id, so the tag would match if the device did not
  // exclude itself.
  profile_with_key({member_with_node(1, own)});
  auto tag = discovery_tag(*core_, kNoon);
  ASSERT_TRUE(tag);
  EXPECT_FALSE(parse_peer_addrs(*core_, kNoon, *tag, "192.168.1.20", 47800));
  EXPECT_TRUE(stored(own).empty());
}

TEST_F(DiscoveryTest, TheFirstMatchingMemberGetsTheAddressAndALaterOneReplacesIt) {
  const std::string other(64, 'c');
  // The member that does not match comes first, so the address must go to the member whose tag
  // fits, not to the first in the list.
  profile_with_key({member_with_node(1, other), member_with_node(2, kMemberNode)});
  EXPECT_TRUE(parse_peer_addrs(*core_, kNoon, member_tag(kDay), "192.168.1.20", 47800));
  EXPECT_TRUE(parse_peer_addrs(*core_, kNoon, member_tag(kDay), "192.168.1.30", 47801));
  // The new address replaces the whole list; it is not added to the old one.
  EXPECT_EQ(stored(kMemberNode), (std::vector<PeerAddress>{{"192.168.1.30", 47801}}));
  EXPECT_TRUE(stored(other).empty());
}

}  // namespace
}  // namespace tarnwick_core::testing
