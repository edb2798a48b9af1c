// The pairing commands on real cores: the offer on the inviting device, the
// join on a device without a profile, the six digits on both, and the
// confirmation that makes the joining device a member. The devices talk over
// a private address in a network namespace of the test's own.

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>

#include "core/api/pairing.h"
#include "core/api/profile.h"
#include "core/crypto/crypto.h"
#include "core/net/sync_round.h"
#include "core/net/tests/net_fixture.h"

namespace tarnwick_core::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPrivateIp = "10.77.0.1";
constexpr int64_t kTick = 3'600'000;

// Moves this test process into a network of its own with loopback and a
// private address, so endpoints may bind the wildcard address and offers
// have an address to carry, without touching the machine's network.
bool enter_private_network() {
  // A static local runs its initialiser once per process, so the namespace is made once and
  // success or failure is remembered for later tests. unshare() moves only the calling thread, and
  // threads started afterwards inherit the move, so this has to happen before a device starts
  // threads of its own.
  static const bool entered = [] {
    if (unshare(CLONE_NEWNET) != 0)
      return false;
    // Loopback is down in a new namespace and must be brought up first. Both added addresses sit
    // on the loopback device but are not loopback addresses, so an offer may carry them. If a step
    // fails, the chain stops with a non-zero status and the tests are skipped.
    const std::string setup = "ip link set lo up && ip addr add " + std::string(kPrivateIp) +
                              "/8 dev lo && ip addr add fd00::1/128 dev lo";
    return std::system(setup.c_str()) == 0;
  }();
  return entered;
}

PairingOffer read_offer_text(const std::string& text) {
  auto offer = json::read_text<PairingOffer>(text);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a bad text is recorded as a
  // failure and an empty offer goes back to the caller.
  EXPECT_TRUE(offer) << text;
  return offer.value_or(PairingOffer{});
}

std::string offer_text(const PairingOffer& offer) {
  std::string text;
  json::write(text, offer);
  return text;
}

class PairingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the devices are made, or their endpoints would bind in the machine's own
    // network. A skip here also keeps the test body from running, so the null device pointers are
    // not used.
    if (!enter_private_network())
      GTEST_SKIP() << "cannot make a network namespace here (needs root)";
    // Both address families, as the agent listens and dials.
    inviter_ = std::make_unique<NetDevice>("::");
    joiner_ = std::make_unique<NetDevice>("::");
    // Only the inviter gets a profile; joiner_ has to stay without one, because pairing_join()
    // refuses a device that already belongs to a profile.
    make_profile(*inviter_, {});
  }

  std::string offer() {
    auto text = pairing_offer(inviter_->core);
    EXPECT_TRUE(text) << text.error().message();
    return text.value_or("");
  }
  CoreResult<std::string> join(std::string_view text, std::string_view label = "laptop") {
    return pairing_join(*joiner_->core, text, label);
  }
  std::optional<std::string> genesis_of(NetDevice& device) {
    // A failed read and a missing key both come out as nullopt, so a test cannot tell them apart
    // through this helper.
    return device.core->lock()->store.meta_get("genesis_author").value_or(std::nullopt);
  }

  std::unique_ptr<NetDevice> inviter_;
  std::unique_ptr<NetDevice> joiner_;
};

TEST_F(PairingCommands, TwoDevicesShowTheSameDigitsAndTheJoinerBecomesAMember) {
  const std::string text = offer();
  // Polling has three outcomes: an error when no pairing is open, an empty value while an offer
  // waits for its join, and the digits once a device has joined.
  EXPECT_EQ(pairing_poll(*inviter_->core).value(), std::nullopt);

  auto digits = join(text);
  ASSERT_TRUE(digits) << digits.error().message();
  EXPECT_EQ(digits->size(), 6u);
  EXPECT_EQ(pairing_poll(*inviter_->core).value(), *digits);
  // The join already records the inviter as genesis author and as pairing peer, before the joiner
  // is a member. The later sync round needs this, since the joiner has no member list yet to find
  // the inviter in.
  EXPECT_EQ(genesis_of(*joiner_), inviter_->id());
  EXPECT_EQ(joiner_->core->lock()->peer.pairing_peer, inviter_->node_id());

  ASSERT_TRUE(pairing_confirm(*inviter_->core, kNetStart + 60'000, std::nullopt));
  // Copies the list, so it can still be compared after the lock is released and the round has run.
  const auto members = inviter_->core->lock()->log.members;
  ASSERT_EQ(members.size(), 2u);
  Member expected = joiner_->member(Role::kOwner);
  // The label comes from the join, not from the device's own entry. The role is owner although
  // none was named, as this is an owner's profile.
  expected.label = "laptop";
  EXPECT_EQ(members.back(), expected);
  EXPECT_FALSE(pairing_poll(*inviter_->core));

  // The joiner's next round dials the inviter and receives the whole log.
  auto round = sync_round(joiner_->core, kNetStart + 120'000, kTick);
  ASSERT_TRUE(round) << round.error().message();
  EXPECT_EQ(joiner_->stored_texts(), inviter_->stored_texts());
  EXPECT_EQ(joiner_->core->lock()->log.members, members);
}

TEST_F(PairingCommands, TheOfferCarriesThePrivateAddressesOfTheListeningEndpoint) {
  ASSERT_TRUE(peer_net_start(*inviter_->core, 47800));
  const PairingOffer read = read_offer_text(offer());
  EXPECT_EQ(read.v, 2);
  EXPECT_EQ(read.token.size(), 32u);
  // Decoding and encoding again gives the same text only when the token is lower-case hex; its 32
  // characters stand for 16 bytes.
  EXPECT_EQ(crypto::hex_encode(*crypto::hex_decode(read.token)), read.token);
  EXPECT_TRUE(age::Recipient::parse(read.eph));
  EXPECT_EQ(read.inviter, inviter_->id());
  EXPECT_EQ(read.node_id, inviter_->node_id());
  // Both families' private addresses; loopback is left out; the endpoint
  // that already listened is kept.
  EXPECT_EQ(read.addrs,
            (std::vector<std::string>{std::string(kPrivateIp) + ":47800", "[fd00::1]:47800"}));

  // A new offer on the same endpoint must bring a fresh token and a fresh recipient, so what was
  // read from the earlier one cannot match it.
  const PairingOffer second = read_offer_text(offer());
  EXPECT_NE(second.token, read.token);
  EXPECT_NE(second.eph, read.eph);
}

TEST_F(PairingCommands, AnOfferReplacedByANewOneTakesNoJoin) {
  const std::string first = offer();
  offer();
  auto refused = join(first);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_join_refusal(refused.error())) << refused.error().message();
  // The second offer is still open and the refused join has not attached itself to it.
  EXPECT_EQ(pairing_poll(*inviter_->core).value(), std::nullopt);
}

TEST_F(PairingCommands, ACancelledOfferTakesNoJoin) {
  const std::string text = offer();
  pairing_cancel(*inviter_->core);
  // Cancelling again with nothing pending must do no harm.
  pairing_cancel(*inviter_->core);
  auto refused = join(text);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_join_refusal(refused.error())) << refused.error().message();
  EXPECT_EQ(pairing_poll(*inviter_->core).error(), CoreError::protocol("no pairing in progress"));
}

TEST_F(PairingCommands, TheJoinerChecksTheOfferBeforeAnythingElse) {
  const PairingOffer good = read_offer_text(offer());
  // Starts from a copy of the good offer each time, so a case differs from a valid offer only in
  // the change it names.
  auto with = [&](auto change) {
    PairingOffer changed = good;
    change(changed);
    return offer_text(changed);
  };
  crypto::Bytes off_curve(32, 0);
  // Roughly half of all y values belong to no point on the curve, so counting up the first byte
  // soon finds a key that the check rejects.
  while (crypto::ed25519_is_valid_public_key(off_curve))
    ++off_curve[0];
  const CoreError invalid = CoreError::protocol("invalid QR");
  struct Case {
    std::string name;
    std::string text;
    std::string label;
    CoreError error;
  };
  // Blanks after a JSON value are allowed, so the size is the only thing wrong with this text.
  const std::string padded = offer_text(good) + std::string(2049 - offer_text(good).size(), ' ');
  // Most cases sit right beside a limit: a token of 31 or 33 characters instead of 32, a node id
  // of 62 hex digits, which is 31 bytes, and five addresses where four are the most. In
  // fd00::1:47800 the port could as well be the last group of the address, hence the need for
  // brackets.
  const std::vector<Case> cases{
      {"label of 65 characters", offer_text(good), std::string(65, 'a'),
       CoreError::protocol("device name too long")},
      {"2,049 bytes", padded, "laptop", CoreError::protocol("QR too large")},
      {"not JSON", "{", "laptop", invalid},
      {"a key missing", R"({"v":2})", "laptop", invalid},
      {"token of 31", with([](PairingOffer& o) { o.token.pop_back(); }), "laptop", invalid},
      {"token of 33", with([](PairingOffer& o) { o.token += "0"; }), "laptop", invalid},
      {"token not hex", with([](PairingOffer& o) { o.token[0] = 'g'; }), "laptop", invalid},
      {"version 1", with([](PairingOffer& o) { o.v = 1; }), "laptop", invalid},
      {"inviter off the curve",
       with([&](PairingOffer& o) { o.inviter = crypto::hex_encode(off_curve); }), "laptop",
       invalid},
      {"node id of 31 bytes", with([](PairingOffer& o) { o.node_id.resize(62); }), "laptop",
       invalid},
      {"eph no recipient", with([](PairingOffer& o) { o.eph = "age1x"; }), "laptop", invalid},
      {"no address", with([](PairingOffer& o) { o.addrs.clear(); }), "laptop", invalid},
      {"five addresses", with([](PairingOffer& o) { o.addrs.resize(5, o.addrs[0]); }), "laptop",
       invalid},
      {"port 0", with([](PairingOffer& o) { o.addrs = {"10.0.0.2:0"}; }), "laptop", invalid},
      {"public address", with([](PairingOffer& o) { o.addrs = {"203.0.113.5:47800"}; }), "laptop",
       invalid},
      {"unbracketed IPv6", with([](PairingOffer& o) { o.addrs = {"fd00::1:47800"}; }), "laptop",
       invalid},
  };
  for (const Case& c : cases) {
    auto refused = join(c.text, c.label);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
    // These checks run before the joiner stores the inviter; an exchange that fails later does
    // leave it stored, as a test below shows.
    EXPECT_EQ(genesis_of(*joiner_), std::nullopt) << c.name << ": nothing is recorded";
  }
}

TEST_F(PairingCommands, TheJoinerTakesLoopbackAndUpperCaseTokensAndTheLongestOffer) {
  const PairingOffer good = read_offer_text(offer());
  // Addresses of the IPv4 family come first in an offer, so the first colon starts the port. The
  // colon is kept in the string.
  const std::string port = good.addrs[0].substr(good.addrs[0].find(':'));
  PairingOffer loopback = good;
  loopback.addrs = {"127.0.0.1" + port, "[::1]" + port};
  // This join succeeds and stays pending on the inviter, which is why the next two are refused
  // there. A refusal by the inviter still proves that the joiner accepted the text, as its own
  // checks would have given another error.
  auto over_loopback = join(offer_text(loopback));
  EXPECT_TRUE(over_loopback) << over_loopback.error().message();

  // The offer is read; the inviting device then compares the token byte for
  // byte and takes no join while one is pending.
  PairingOffer upper = good;
  for (char& c : upper.token)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  auto upper_case = join(offer_text(upper));
  ASSERT_FALSE(upper_case);
  EXPECT_TRUE(is_join_refusal(upper_case.error())) << upper_case.error().message();

  std::string longest = offer_text(good);
  // Padded to exactly the limit, the longest text that is still read.
  longest.resize(kMaxOfferTextBytes, ' ');
  auto second_join = join(longest);
  ASSERT_FALSE(second_join);
  EXPECT_TRUE(is_join_refusal(second_join.error())) << second_join.error().message();
}

TEST_F(PairingCommands, AFailedExchangeLeavesTheInviterRecordedUntilAProfileIsMade) {
  const std::string text = offer();
  pairing_cancel(*inviter_->core);
  ASSERT_FALSE(join(text));
  // The inviter is stored before the exchange and is not removed when that fails. A recorded
  // genesis author therefore does not mean membership: creating a profile still works and replaces
  // it with the device's own id.
  EXPECT_EQ(genesis_of(*joiner_), inviter_->id());
  EXPECT_EQ(joiner_->core->lock()->peer.pairing_peer, inviter_->node_id());

  ASSERT_TRUE(create_profile(*joiner_->core, kNetStart, "laptop", Config{}, Role::kOwner));
  EXPECT_EQ(genesis_of(*joiner_), joiner_->id());
}

TEST_F(PairingCommands, AMemberCannotJoinAnotherProfile) {
  const std::string text = offer();
  NetDevice member("0.0.0.0");
  make_profile(member, {});
  auto refused = pairing_join(*member.core, text, "laptop");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::protocol("this device already belongs to a profile"));
  // The refusal leaves the member's own genesis author in place, and the inviter has seen no join.
  EXPECT_EQ(genesis_of(member), member.id());
  EXPECT_EQ(pairing_poll(*inviter_->core).value(), std::nullopt);
}

TEST_F(PairingCommands, ADeviceWithoutAProfileOffersNothingButListens) {
  auto refused = pairing_offer(joiner_->core);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::protocol("no profile"));
  // The endpoint is up although the offer was refused.
  EXPECT_TRUE(listening_port(*joiner_->core));
}

// An endpoint that reports the addresses a test gives it.
class AddressedPeerNet final : public PeerNet {
 public:
  explicit AddressedPeerNet(std::vector<BoundAddress> addresses)
      : addresses_(std::move(addresses)) {}
  bool listening() const override { return true; }
  std::vector<BoundAddress> bound_addresses() const override { return addresses_; }

 private:
  std::vector<BoundAddress> addresses_;
};

TEST(PairingOfferAddresses, KeepsOnlyPrivateAndUniqueLocalAddresses) {
  struct Case {
    std::vector<std::string> bound;
    std::vector<std::string> offered;  // none: "no local network"
  };
  const std::vector<Case> cases{
      {{"203.0.113.5", "127.0.0.1", "::1", "fe80::1"}, {}},
      {{"192.168.1.20", "fd00::5", "8.8.8.8"}, {"192.168.1.20:47800", "[fd00::5]:47800"}},
      {{"10.0.0.1", "10.0.0.2", "172.16.0.1", "172.31.255.1"},
       {"10.0.0.1:47800", "10.0.0.2:47800", "172.16.0.1:47800", "172.31.255.1:47800"}},
      // A joiner reads four at most: with more, the families take turns.
      {{"10.0.0.1", "10.0.0.2", "172.16.0.1", "172.31.255.1", "192.168.0.1", "fc00::1"},
       {"10.0.0.1:47800", "[fc00::1]:47800", "10.0.0.2:47800", "172.16.0.1:47800"}},
      {{"fd00::1", "fd00::2", "fd00::3", "10.0.0.1", "fd00::4", "fd00::5"},
       {"10.0.0.1:47800", "[fd00::1]:47800", "[fd00::2]:47800", "[fd00::3]:47800"}},
      {{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"},
       {"10.0.0.1:47800", "10.0.0.2:47800", "10.0.0.3:47800", "10.0.0.4:47800"}},
      {{"172.32.0.1", "11.0.0.1"}, {}},
  };
  for (const Case& c : cases) {
    NetDevice inviter;
    make_profile(inviter, {});
    std::vector<BoundAddress> bound;
    // The first field is true for IPv4, told here by the absence of a colon.
    for (const std::string& ip : c.bound)
      bound.push_back(BoundAddress{ip.find(':') == std::string::npos, ip, 47800});
    // Has to be set before the offer, which starts the endpoint through it. The list is captured
    // by value, so the starter owns its copy.
    inviter.core->peer_net_slot().set_starter(
        [bound](const SecretKey32&,
                std::optional<uint16_t>) -> CoreResult<std::shared_ptr<PeerNet>> {
          return std::make_shared<AddressedPeerNet>(bound);
        });
    auto text = pairing_offer(inviter.core);
    if (c.offered.empty()) {
      ASSERT_FALSE(text) << c.bound[0];
      EXPECT_EQ(text.error(), CoreError::network("no local network"));
      continue;
    }
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(read_offer_text(*text).addrs, c.offered);
  }
}

// The joining device as the inviting device holds it once its join arrived.
JoinRequest joined(const NetDevice& device) {
  const Member member = device.member(Role::kOwner);
  return JoinRequest{member.device_id, member.age_recipient, "laptop", member.node_id, false};
}

void hold_join(NetDevice& inviter, JoinRequest join) {
  // Puts the join straight into the inviter's state, so confirming can be tested without an
  // exchange over the network. Anything pending before is replaced.
  inviter.core->lock()->peer.pending_pairing.emplace(
      PendingPairing{PairingOffer{}, std::move(join), Clock::now(), crypto::random_secret32()});
}

TEST(PairingConfirm, GivesTheRoleTheProfileAllows) {
  struct Case {
    std::string name;
    Role genesis_role;
    bool contact_mark;
    std::optional<Role> requested;
    std::optional<Role> given;  // none: refused
  };
  // An owner's profile takes only owners, and that is also its default. A guardian's profile has
  // no default, so the role must be named. With the contact mark the new member becomes a trusted
  // contact, and naming owner is refused.
  const std::vector<Case> cases{
      {"personal, none", Role::kOwner, false, std::nullopt, Role::kOwner},
      {"personal, owner", Role::kOwner, false, Role::kOwner, Role::kOwner},
      {"personal, minor", Role::kOwner, false, Role::kMinor, std::nullopt},
      {"family, none", Role::kGuardian, false, std::nullopt, std::nullopt},
      {"family, minor", Role::kGuardian, false, Role::kMinor, Role::kMinor},
      {"family, guardian", Role::kGuardian, false, Role::kGuardian, Role::kGuardian},
      {"family, owner", Role::kGuardian, false, Role::kOwner, std::nullopt},
      {"contact, none", Role::kOwner, true, std::nullopt, Role::kTrustedContact},
      {"contact, owner", Role::kOwner, true, Role::kOwner, std::nullopt},
  };
  for (const Case& c : cases) {
    NetDevice inviter;
    NetDevice joiner;
    ASSERT_TRUE(create_profile(*inviter.core, kNetStart, "owner", Config{}, c.genesis_role));
    if (c.contact_mark) {
      ASSERT_TRUE(inviter.core->lock()->store.meta_set("kind", "contact"));
    }
    hold_join(inviter, joined(joiner));
    auto confirmed = pairing_confirm(*inviter.core, kNetStart + 1, c.requested);
    if (!c.given) {
      ASSERT_FALSE(confirmed) << c.name;
      EXPECT_EQ(confirmed.error(), CoreError::protocol("invalid role for this profile")) << c.name;
      // A wrong role does not use up the join, so confirming can be tried again with another role.
      EXPECT_TRUE(pairing_poll(*inviter.core).value()) << c.name << ": the pairing stays";
      continue;
    }
    // Membership rules may still refuse the event; the role is what counts.
    const auto members = inviter.core->lock()->log.members;
    if (confirmed) {
      EXPECT_EQ(members.back().role, *c.given) << c.name;
    } else {
      ADD_FAILURE() << c.name << ": " << confirmed.error().message();
    }
    EXPECT_FALSE(pairing_poll(*inviter.core)) << c.name << ": the pairing is gone";
  }
}

TEST(PairingConfirm, AnOfferWithoutAnAnswerIsDroppedByConfirming) {
  NetDevice inviter;
  make_profile(inviter, {});
  // No join is held here. Unlike a wrong role, confirming too early ends the pairing, and the
  // inviter needs a new offer.
  inviter.core->lock()->peer.pending_pairing.emplace(
      PendingPairing{PairingOffer{}, std::nullopt, Clock::now(), crypto::random_secret32()});
  auto confirmed = pairing_confirm(*inviter.core, kNetStart + 1, std::nullopt);
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error(), CoreError::protocol("the other device has not answered yet"));
  EXPECT_EQ(pairing_poll(*inviter.core).error(), CoreError::protocol("no pairing in progress"));
}

TEST(PairingConfirm, ADeviceListedBeforeMovesToTheEndWithItsNewEntry) {
  NetDevice inviter;
  NetDevice laptop;
  NetDevice phone;
  make_profile(inviter, {&laptop, &phone});
  JoinRequest again = joined(laptop);
  again.label = "new laptop";
  hold_join(inviter, again);
  ASSERT_TRUE(pairing_confirm(*inviter.core, kNetStart + 1, std::nullopt));
  const auto members = inviter.core->lock()->log.members;
  // The old entry is found by device id and removed before the new one is appended: inviter,
  // laptop, phone becomes inviter, phone, laptop, still three.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[1].device_id, phone.id());
  EXPECT_EQ(members[2].device_id, laptop.id());
  EXPECT_EQ(members[2].label, "new laptop");
}

}  // namespace
}  // namespace tarnwick_core::testing
