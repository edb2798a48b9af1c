// The pairing exchange: the six digits, the join request's checks, the
// inviting device's acceptance rules, and both ends over real QUIC on
// loopback.

#include "core/net/pairing.h"

#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "core/net/quic_peer_net.h"
#include "core/net/sync_exchange.h"
#include "core/net/tests/net_fixture.h"
#include "platform/tests/eventually.h"
#include "proto/frame.h"
#include "quic/frame.h"

namespace tarnwick_core::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarnwick_proto::Msg;

// Checks pairing in layers, each leaning on the one before: the digits and the sealed blob are
// tested as plain functions, acceptance against the inviter's state with a chosen clock, and then
// the same joins are dialled between live endpoints. open_offer puts a pending offer in the
// inviter's state and returns the key that a request must be sealed to, so it comes before any
// join meant to succeed. Each offer made that way carries the one token below but a key of its
// own. The last fixture repeats the join, and a sync, while other loopback addresses occupy the
// inviter.
constexpr std::string_view kToken = "00112233445566778899aabbccddeeff";

// Built from the device's own ids, so two calls for one device with the same label compare equal.
// The tests rely on this when they compare what the inviter stored with a second call.
JoinRequest request_of(const NetDevice& device, std::string label = "laptop") {
  const Member member = device.member(Role::kOwner);
  return JoinRequest{member.device_id, member.age_recipient, std::move(label), member.node_id,
                     false};
}

// Opens an offer on `inviter` as the offer command leaves it, made at
// `created_at`, and returns the offer's ephemeral recipient.
age::Recipient open_offer(NetDevice& inviter, Clock::time_point created_at = Clock::now()) {
  // A new key for each call: with the token constant, the key is what tells one offer from the
  // next.
  const SecretKey32 secret = crypto::random_secret32();
  const age::Identity identity(secret);
  // The offer carries only the public recipient; the secret goes into PendingPairing beside it,
  // where the inviter finds it to open the request.
  PairingOffer offer{
      2, std::string(kToken), identity.recipient().text(), inviter.id(), inviter.node_id(), {}};
  // emplace replaces an offer that is already pending, together with any join it had accepted, so
  // a test can call this repeatedly and start from an empty join each time.
  inviter.core->lock()->peer.pending_pairing.emplace(
      PendingPairing{std::move(offer), std::nullopt, created_at, secret});
  return identity.recipient();
}

// A failed seal is reported here and yields an empty string, so the calling test goes on and may
// fail a second time at its own check.
std::string sealed(const JoinRequest& request, const age::Recipient& to) {
  auto blob = seal_join_request(request, to);
  EXPECT_TRUE(blob) << blob.error().message();
  return blob.value_or("");
}

// A blob whose plaintext is `text` as it stands.
std::string sealed_text(std::string_view text, const age::Recipient& to) {
  // Goes round seal_join_request, so that text which is no valid request still decrypts and the
  // refusal has to come from reading it.
  auto file = age::encrypt(to, crypto::bytes_of(text));
  EXPECT_TRUE(file);
  return crypto::base64_encode(file.value_or(crypto::Bytes{}), true);
}

// Recomputes the code independently of sas_code: a version line, then token, inviter, inviter's
// node, device, recipient and joiner's node, each ended by a newline. Any change in order or
// separators fails here, and would leave two devices showing different digits.
TEST(SasCode, IsSixDigitsOfTheDigestOverTheSixTexts) {
  const PairingOffer offer{2, "t", "eph", "inviter", "node", {}};
  const JoinRequest request{"device", "age1x", "label", "joiner-node", false};
  const auto digest = crypto::sha256(
      crypto::bytes_of("tarnwick/sas/v2\nt\ninviter\nnode\ndevice\nage1x\njoiner-node\n"));
  // The first four digest bytes, most significant first. A value of 3,000,042 leaves 42 after the
  // modulo and is shown as 000042.
  const uint32_t first =
      uint32_t(digest[0]) << 24 | uint32_t(digest[1]) << 16 | uint32_t(digest[2]) << 8 | digest[3];
  // Six digits and the terminating null need seven bytes.
  char expected[8];
  std::snprintf(expected, sizeof expected, "%06u", first % 1'000'000);
  EXPECT_EQ(sas_code(offer, request), expected);
}

TEST(SasCode, KeepsLeadingZerosAndFollowsEveryInput) {
  PairingOffer offer{2, "", "eph", "inviter", "node", {}};
  const JoinRequest request{"device", "age1x", "label", "joiner-node", false};
  // About one token in ten gives a number below 100,000.
  std::string code;
  // The empty code lets the first pass run; the loop then stops at the first token whose code
  // starts with 0. A code printed without padding would fail the length check inside the loop,
  // since 42 would come out as two characters.
  for (int i = 0; code.empty() || code[0] != '0'; ++i) {
    offer.token = std::to_string(i);
    code = sas_code(offer, request);
    ASSERT_EQ(code.size(), 6u);
  }
  // The label and the offer's key are no inputs; the others all are.
  auto changed = [&](auto change) {
    // Works on copies, so each change is measured alone against the same base code.
    PairingOffer other_offer = offer;
    JoinRequest other_request = request;
    change(other_offer, other_request);
    return sas_code(other_offer, other_request) != code;
  };
  EXPECT_FALSE(changed([](PairingOffer&, JoinRequest& r) { r.label = "other"; }));
  EXPECT_FALSE(changed([](PairingOffer& o, JoinRequest&) { o.eph = "other"; }));
  EXPECT_TRUE(changed([](PairingOffer& o, JoinRequest&) { o.token += "x"; }));
  EXPECT_TRUE(changed([](PairingOffer& o, JoinRequest&) { o.inviter = "x"; }));
  EXPECT_TRUE(changed([](PairingOffer& o, JoinRequest&) { o.node_id = "x"; }));
  EXPECT_TRUE(changed([](PairingOffer&, JoinRequest& r) { r.device_id = "x"; }));
  EXPECT_TRUE(changed([](PairingOffer&, JoinRequest& r) { r.age_recipient = "age1y"; }));
  EXPECT_TRUE(changed([](PairingOffer&, JoinRequest& r) { r.node_id = "x"; }));
}

class JoinRequestReading : public ::testing::Test {
 protected:
  // Undoes the text form only and hands the raw bytes on, since read_join_request takes the blob
  // after base64 decoding. The flag must match the one used for encoding in sealed_text.
  CoreResult<JoinRequest> read(std::string_view blob_text) {
    const auto blob = crypto::base64_decode(blob_text, true);
    EXPECT_TRUE(blob);
    return read_join_request(blob.value_or(crypto::Bytes{}), identity_);
  }
  std::string seal(const JoinRequest& request) { return sealed(request, identity_.recipient()); }

  NetDevice joiner_;
  // Stands for the offer's key pair: seal uses its public half and read its secret half.
  age::Identity identity_ = age::Identity::generate();
};

TEST_F(JoinRequestReading, ReadsWhatTheJoiningDeviceSeals) {
  const JoinRequest request = request_of(joiner_);
  auto read_back = read(seal(request));
  ASSERT_TRUE(read_back) << read_back.error().message();
  EXPECT_EQ(*read_back, request);
}

TEST_F(JoinRequestReading, RefusesRequestsOutOfBounds) {
  const JoinRequest good = request_of(joiner_);
  // About half of all 32-byte strings are no point of the curve.
  crypto::Bytes off_curve(32, 0);
  // Counts the first byte up from zero until the bytes are refused as a key. The result has the
  // right length and is valid hex, so only a curve check can reject it.
  while (crypto::ed25519_is_valid_public_key(off_curve))
    ++off_curve[0];
  const std::string not_a_point = crypto::hex_encode(off_curve);
  struct Case {
    std::string name;
    JoinRequest request;
    std::optional<CoreError> error;  // none: accepted
  };
  // Each case differs from the accepted request in one field, so a refusal can be put down to that
  // field.
  auto with = [&](auto change) {
    JoinRequest request = good;
    change(request);
    return request;
  };
  const CoreError invalid = CoreError::protocol("invalid pairing request");
  const std::vector<Case> cases{
      {"64 characters of two bytes", with([](JoinRequest& r) {
         // Each é takes two bytes in UTF-8, so this label has 64 characters in 128 bytes. Its
         // acceptance, beside the refusal of 65 one-byte letters, shows that the limit counts
         // characters and not bytes.
         r.label.clear();
         for (int i = 0; i < 64; ++i)
           r.label += "é";
       }),
       std::nullopt},
      {"65 characters", with([](JoinRequest& r) { r.label = std::string(65, 'a'); }), invalid},
      {"device id of 31 bytes", with([](JoinRequest& r) { r.device_id.resize(62); }), invalid},
      {"device id off the curve", with([&](JoinRequest& r) { r.device_id = not_a_point; }),
       invalid},
      {"node id not hex", with([](JoinRequest& r) { r.node_id[0] = 'g'; }), invalid},
      {"recipient unreadable", with([](JoinRequest& r) { r.age_recipient = "age1nope"; }),
       CoreError::protocol("invalid recipient")},
  };
  for (const Case& c : cases) {
    auto read_back = read(seal(c.request));
    if (c.error) {
      ASSERT_FALSE(read_back) << c.name;
      EXPECT_EQ(read_back.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(read_back) << c.name << ": " << read_back.error().message();
    }
  }
}

TEST_F(JoinRequestReading, RefusesBlobsAndTextsThatAreNoRequest) {
  // The blob is sealed to the right key, so decryption succeeds and the error is about the fields
  // that are not there.
  auto missing = read(sealed_text(R"({"device_id":"a"})", identity_.recipient()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::kProtocol);
  EXPECT_NE(missing.error().message().find("missing field"), std::string::npos);

  // Sealed to someone else: the decryptor's own refusal.
  auto foreign = read(sealed(request_of(joiner_), age::Identity::generate().recipient()));
  ASSERT_FALSE(foreign);
  // The kind differs from the protocol errors above: a blob for another key fails before there is
  // any request to judge.
  EXPECT_EQ(foreign.error().kind(), CoreError::Kind::kCrypto);

  // One byte over the limit. These zeros could not be decrypted either, so the protocol error,
  // where a crypto error would otherwise be due, shows that the size is checked first.
  const crypto::Bytes oversized(kMaxJoinBlobBytes + 1, 0);
  auto too_large = read_join_request(oversized, identity_);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), CoreError::protocol("invalid pairing request"));
}

// The inviting device's rules, applied straight to its state.
class JoinAcceptance : public ::testing::Test {
 protected:
  // Takes the time as an argument, so lifetimes are tested without waiting. The lock is a
  // temporary that lasts until the call returns, which leaves pending_join free to take it
  // afterwards.
  bool accept(std::string_view token, std::string_view blob, Clock::time_point at = Clock::now(),
              std::string remote = "") {
    if (remote.empty())
      remote = joiner_.node_id();
    return pairing_accept_join(*inviter_.core->lock(), at, remote, token, blob);
  }
  // Gives nothing both when no offer is open and when the open one has no join yet.
  std::optional<JoinRequest> pending_join() {
    auto state = inviter_.core->lock();
    return state->peer.pending_pairing ? state->peer.pending_pairing->join : std::nullopt;
  }

  NetDevice inviter_;
  NetDevice joiner_;
};

TEST_F(JoinAcceptance, AcceptsOneJoinWithinTheOfferLifetime) {
  const Clock::time_point made = Clock::now();
  const auto eph = open_offer(inviter_, made);
  // The last moment of the lifetime still counts: an offer aged exactly kOfferLifetime is
  // accepted.
  EXPECT_TRUE(accept(kToken, sealed(request_of(joiner_), eph), made + kOfferLifetime));
  EXPECT_EQ(pending_join(), request_of(joiner_));

  // A second join while the first is pending changes nothing.
  NetDevice second;
  // Token, key, time and remote endpoint all fit here, so the join already stored is the only
  // ground for refusal.
  EXPECT_FALSE(accept(kToken, sealed(request_of(second), eph), made, second.node_id()));
  EXPECT_EQ(pending_join(), request_of(joiner_));
}

TEST_F(JoinAcceptance, RefusesEveryJoinThatFailsACheck) {
  const Clock::time_point made = Clock::now();
  NetDevice other;
  std::string wrong_token(kToken);
  wrong_token.back() = '0';
  JoinRequest as_inviter = request_of(joiner_);
  // Only the device id is the inviter's. The node id stays the joiner's and matches the remote
  // endpoint, so the endpoint check cannot be what refuses this request.
  as_inviter.device_id = inviter_.id();
  struct Case {
    std::string name;
    std::string token;
    // A function and not a finished blob, because the key to seal to exists only once the loop has
    // opened that case's offer.
    std::function<std::string(const age::Recipient&)> blob;
    Clock::time_point at;
    std::string remote;
  };
  auto blob_of = [](JoinRequest request) {
    return [request](const age::Recipient& eph) { return sealed(request, eph); };
  };
  const std::vector<Case> cases{
      {"a second past the lifetime", std::string(kToken), blob_of(request_of(joiner_)),
       made + kOfferLifetime + 1ms, joiner_.node_id()},
      {"a token one character off", wrong_token, blob_of(request_of(joiner_)), made,
       joiner_.node_id()},
      {"a shorter token", std::string(kToken.substr(1)), blob_of(request_of(joiner_)), made,
       joiner_.node_id()},
      {"a blob that is no base64", std::string(kToken),
       [](const age::Recipient&) { return std::string("not base64!"); }, made, joiner_.node_id()},
      {"a request naming another endpoint", std::string(kToken), blob_of(request_of(joiner_)), made,
       other.node_id()},
      {"a request in the inviter's own name", std::string(kToken), blob_of(as_inviter), made,
       joiner_.node_id()},
  };
  for (const Case& c : cases) {
    // A fresh offer for each case, so a join wrongly accepted in one cannot make the next be
    // refused for the wrong reason.
    const auto eph = open_offer(inviter_, made);
    EXPECT_FALSE(accept(c.token, c.blob(eph), c.at, c.remote)) << c.name;
    EXPECT_FALSE(pending_join()) << c.name;
  }
}

TEST_F(JoinAcceptance, RefusesJoinsForAnOfferThatIsGone) {
  const auto first = open_offer(inviter_);
  const std::string for_first = sealed(request_of(joiner_), first);
  // Dropping the pending pairing drops its secret too, so neither token nor blob has anything left
  // to match.
  inviter_.core->lock()->peer.pending_pairing.reset();
  EXPECT_FALSE(accept(kToken, for_first));

  // A new offer with the same token still has a new key.
  open_offer(inviter_);
  // The token fits again, but the blob was sealed to the first offer's key, and the new offer's
  // secret cannot open it.
  EXPECT_FALSE(accept(kToken, for_first));
  EXPECT_FALSE(pending_join());
}

TEST_F(JoinAcceptance, CountsAClockBeforeTheOfferAsNoTime) {
  const Clock::time_point made = Clock::now();
  const auto eph = open_offer(inviter_, made);
  // An hour before the offer was made gives a negative age. It is treated as zero, so the join is
  // accepted and not taken for expired.
  EXPECT_TRUE(accept(kToken, sealed(request_of(joiner_), eph), made - 1h));
}

// Both ends over the pairing protocol.
class PairingDial : public ::testing::Test {
 protected:
  void SetUp() override {
    at_ = inviter_.listen();
    // Kept with the address so that dial needs no call on inviter_, which matters to the test that
    // holds the inviter's state lock while dialling.
    inviter_node_ = inviter_.node_id();
  }

  // Blocks the test until the exchange has ended. The joiner dials through its own core's
  // endpoint, so the inviter sees the node id that the request names.
  CoreResult<void> dial(Msg join) {
    auto net = peer_net_handle(*joiner_.core);
    EXPECT_TRUE(net);
    if (!net)
      return fail(net.error());
    return peer_block_on(**net,
                         pairing_dial((*net)->endpoint(), inviter_node_, {at_}, std::move(join)));
  }
  Msg join_for(const age::Recipient& eph, std::string token = std::string(kToken)) {
    return Msg{Msg::Join{std::move(token), sealed(request_of(joiner_), eph)}};
  }

  NetDevice inviter_;
  NetDevice joiner_;
  PeerAddress at_;
  std::string inviter_node_;
};

TEST_F(PairingDial, AnAcceptedJoinIsAnsweredDone) {
  const auto eph = open_offer(inviter_);
  auto sent = dial(join_for(eph));
  ASSERT_TRUE(sent) << sent.error().message();
  // Read straight after the dial, with no waiting: the join has to be in the inviter's state
  // before the answer goes out.
  EXPECT_EQ(inviter_.core->lock()->peer.pending_pairing->join, request_of(joiner_));
}

TEST_F(PairingDial, ARefusedJoinIsNotAccepted) {
  // No offer open: the connection is closed at once.
  auto without_offer = dial(join_for(age::Identity::generate().recipient()));
  ASSERT_FALSE(without_offer);
  EXPECT_TRUE(is_join_refusal(without_offer.error())) << without_offer.error().message();

  const auto eph = open_offer(inviter_);
  // As long as the real token and sealed to the right key, so only the token's text is wrong.
  auto wrong_token = dial(join_for(eph, std::string(32, 'a')));
  ASSERT_FALSE(wrong_token);
  EXPECT_TRUE(is_join_refusal(wrong_token.error())) << wrong_token.error().message();
  // The offer itself must still be there for this read: a wrong token is refused without using the
  // offer up.
  EXPECT_FALSE(inviter_.core->lock()->peer.pending_pairing->join);
}

TEST_F(PairingDial, ADeviceThatNeverAnswersIsGivenUpAfterTheWait) {
  // The inviting device's state lock is held, so its acceptor waits.
  open_offer(inviter_);
  const auto eph = inviter_.core->lock()->peer.pending_pairing->offer.eph;
  auto recipient = age::Recipient::parse(eph);
  ASSERT_TRUE(recipient);
  const Msg join = join_for(*recipient);
  // Taken only after the offer's key has been read, since that read needs the same lock. It is
  // held to the end of the test, so the acceptor cannot get at the offer during the dial.
  auto held = inviter_.core->lock();
  auto sent = dial(join);
  ASSERT_FALSE(sent);
  // Silence ends in the same error as a refusal, so the joining side need not tell the two apart.
  EXPECT_EQ(sent.error(), CoreError::protocol("the other device did not accept the request"));
}

TEST_F(PairingDial, NoDeviceAtTheAddressIsANetworkError) {
  NetDevice absent;
  at_ = absent.listen();
  // Listening first yields a real port, and clearing the slot then takes the endpoint away, so
  // nothing answers at that address.
  absent.core->peer_net_slot().clear();
  auto sent = dial(join_for(age::Identity::generate().recipient()));
  ASSERT_FALSE(sent);
  // The kind separates this from a refusal: no device was reached, so nobody turned the request
  // down.
  EXPECT_EQ(sent.error().kind(), CoreError::Kind::kNetwork);
}

// An inviting device that turns the join away by closing the connection
// with code 0 and no answer, at one moment of the exchange.
enum class CloseAt { kHandshake, kStreamArrived, kJoinRead };

// A bare endpoint without a core, so the close can be placed at an exact step, which a real
// inviting device would not allow.
class RefusingInviter : public ::testing::TestWithParam<CloseAt> {
 protected:
  RefusingInviter() {
    tarnwick_quic::EndpointOptions options;
    options.secret = tarnwick_quic::SecretKey(crypto::random_secret32().span());
    options.address = "127.0.0.1";
    options.alpns = {std::string(kPairAlpn)};
    // No port is set, so the test asks the endpoint for the one it got. runtime_ is initialised
    // where it is declared and is therefore ready before this body runs.
    endpoint_ = tarnwick_quic::Endpoint::bind(*runtime_, options).value();
  }
  ~RefusingInviter() override {
    // The endpoint was bound on the runtime, so it is let go first.
    endpoint_.reset();
    runtime_.reset();
  }

  // Static and holding its own shared pointer, so the coroutine keeps the endpoint alive across
  // its waits without depending on the fixture object.
  static asio::awaitable<void> refuse(std::shared_ptr<tarnwick_quic::Endpoint> endpoint,
                                      CloseAt at) {
    auto conn = co_await endpoint->accept();
    if (!conn)
      co_return;
    // Each later moment goes one step further before the shared close: kHandshake skips both
    // steps, kStreamArrived takes the stream but leaves the request unread, and kJoinRead reads
    // the whole frame first.
    if (at != CloseAt::kHandshake) {
      auto stream = co_await conn->accept_stream();
      if (stream && at == CloseAt::kJoinRead)
        co_await tarnwick_proto::read_msg_frame(*stream);
    }
    conn->close(0, "");
  }

  std::shared_ptr<tarnwick_quic::Runtime> runtime_ = tarnwick_quic::Runtime::start().value();
  std::shared_ptr<tarnwick_quic::Endpoint> endpoint_;
};

TEST_P(RefusingInviter, ReadsAsARefusalWhateverMomentTheCloseArrives) {
  // Spawned before the dial, so that something is there to accept the connection.
  runtime_->spawn(refuse(endpoint_, GetParam()));
  NetDevice joiner;
  auto net = peer_net_handle(*joiner.core);
  ASSERT_TRUE(net);
  // A request this large is still being sent when a close at the arrival
  // of its first bytes comes back.
  Msg join{Msg::Join{std::string(kToken), std::string(1'000'000, 'A')}};
  auto sent = peer_block_on(
      **net,
      pairing_dial((*net)->endpoint(), tarnwick_quic::to_hex(endpoint_->id()),
                   {PeerAddress{"127.0.0.1", endpoint_->local_address().port()}}, std::move(join)));
  ASSERT_FALSE(sent);
  // One exact error for all three moments, although the close may interrupt the opening, the
  // sending or the wait for an answer.
  EXPECT_EQ(sent.error(), CoreError::protocol("the other device did not accept the request"))
      << sent.error().message();
}

INSTANTIATE_TEST_SUITE_P(Moments, RefusingInviter,
                         ::testing::Values(CloseAt::kHandshake, CloseAt::kStreamArrived,
                                           CloseAt::kJoinRead),
                         [](const auto& info) {
                           // These become part of the test names, where GoogleTest wants unique
                           // names of letters and digits.
                           switch (info.param) {
                             case CloseAt::kHandshake:
                               return "AfterTheHandshake";
                             case CloseAt::kStreamArrived:
                               return "WhileTheRequestIsSent";
                             default:
                               return "AfterTheRequestWasRead";
                           }
                         });

// One host on the network cannot shut the door: whatever it holds, a
// device at another address still joins and a member still syncs. Each
// device has a loopback address of its own, so each is a source apart.
class OneHostOnTheNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only member_ joins the profile. joiner_ stays outside it, as a device about to pair would
    // be.
    make_profile(inviter_, {&member_});
    at_ = inviter_.listen();
  }

  CoreResult<void> join() {
    // Replaces the pending offer along with any join it holds, so join can succeed again and again
    // in one test.
    const auto eph = open_offer(inviter_);
    auto net = peer_net_handle(*joiner_.core);
    if (!net)
      return fail(net.error());
    Msg join{Msg::Join{std::string(kToken), sealed(request_of(joiner_), eph)}};
    return peer_block_on(**net, pairing_dial((*net)->endpoint(), inviter_.node_id(), {at_}, join));
  }

  CoreResult<SyncOutcome> sync() {
    auto net = peer_net_handle(*member_.core);
    if (!net)
      return fail(net.error());
    // The lock on the member's state ends with this statement. The sync below is handed the same
    // core and could not take the lock if it were still held.
    auto hello = build_hello(*member_.core->lock(), kNetStart);
    if (!hello)
      return fail(hello.error());
    const SyncPeer peer{inviter_.node_id(), inviter_.id(), std::nullopt, false, {at_}};
    return peer_block_on(**net, sync_with_peer((*net)->endpoint(), peer, *hello, member_.core));
  }

  // The silent and stalling hosts use other loopback addresses than these three, so limits counted
  // by source keep them apart.
  NetDevice inviter_{"127.0.0.1"};
  NetDevice joiner_{"127.0.0.2"};
  NetDevice member_{"127.0.0.4"};
  PeerAddress at_;
};

TEST_F(OneHostOnTheNetwork, StalledHandshakesLeaveOthersAbleToJoinAndSync) {
  // More than the inviter keeps in progress from all sources together.
  StalledHandshakes flood("127.0.0.3", at_, inviter_.node_id(), 70);
  // The join must not start earlier: until something has been refused, the flood has not yet
  // filled the inviter and the test would prove nothing.
  ASSERT_TRUE(inviter_.wait_for_refusal(30s));
  auto joined = join();
  EXPECT_TRUE(joined) << joined.error().message();
  auto synced = sync();
  EXPECT_TRUE(synced) << synced.error().message();
}

TEST_F(OneHostOnTheNetwork, SilentPairingConnectionsLeaveOthersAbleToJoinAndSync) {
  // Without an open offer the inviter closes pairing connections at once, and none would stay to
  // take up a place.
  open_offer(inviter_);
  SilentPairingConnections silent("127.0.0.3", at_, inviter_.node_id(), 8);
  // At least one silent connection must have got in, or the check for closing at the end would
  // have nothing to wait for.
  EXPECT_GE(silent.established(), 1);
  auto joined = join();
  EXPECT_TRUE(joined) << joined.error().message();
  auto synced = sync();
  EXPECT_TRUE(synced) << synced.error().message();
  // The one let in is closed once its join is overdue, long before the
  // exchange deadline would end it.
  EXPECT_TRUE(silent.all_closed_within(kExchangeDeadline - kJoinFrameWait));
}

TEST_F(OneHostOnTheNetwork, SilentConnectionsFromManyAddressesLetEveryJoinThrough) {
  open_offer(inviter_);
  const std::vector<std::string> silent_sources{"127.0.0.3", "127.0.0.5", "127.0.0.6", "127.0.0.7"};
  // Held by pointer because a SilentPairingHost can be neither copied nor moved, which a vector of
  // the objects themselves would need.
  std::vector<std::unique_ptr<SilentPairingHost>> hosts;
  for (const std::string& source : silent_sources)
    hosts.push_back(std::make_unique<SilentPairingHost>(source, at_, inviter_.node_id()));
  // Every host has held a place, so the pairing places are full.
  ASSERT_TRUE(tarnwick_platform::testing_support::eventually([&] {
    return std::all_of(hosts.begin(), hosts.end(),
                       [](const auto& host) { return host->established() > 0; });
  }));

  int joined = 0;
  for (int i = 0; i < 10; ++i) {
    // Each join opens a fresh offer first.
    auto result = join();
    // Adds one for a success and nothing for a failure. The loop goes on after a failure, so the
    // output shows every attempt that was turned away.
    joined += result.has_value();
    EXPECT_TRUE(result) << i << ": " << result.error().message();
  }
  EXPECT_EQ(joined, 10);
  // The warnings name the silent hosts that held the places, never the
  // joining device.
  const std::set<std::string> holders = inviter_.place_holders();
  // An empty set would let the loop below pass without checking anything.
  EXPECT_FALSE(holders.empty());
  for (const std::string& holder : holders)
    EXPECT_NE(std::find(silent_sources.begin(), silent_sources.end(), holder), silent_sources.end())
        << holder;
  EXPECT_EQ(inviter_.refused_sources().count("127.0.0.2"), 0u);
}

// Sends one frame whose body is no message to `at` on `alpn`, and returns
// once the other side has closed the connection.
asio::awaitable<CoreResult<int>> send_junk(std::shared_ptr<tarnwick_quic::Endpoint> endpoint,
                                           std::string node_id, PeerAddress at, std::string alpn) {
  std::vector<PeerAddress> addresses{at};
  // The stream is opened in the regular way, so the peer has accepted the connection and its
  // protocol before the bad frame arrives.
  auto opened = co_await open_peer_stream(*endpoint, std::move(node_id), std::move(addresses),
                                          std::move(alpn));
  if (!opened)
    co_return fail(opened.error());
  // Well-formed JSON in a proper frame, so the framing is in order and the fault lies in the
  // content, which is no known message.
  const tarnwick_quic::Bytes junk{'{', '"', 'n', 'o', '"', ':', '1', '}'};
  auto written = co_await tarnwick_quic::write_frame(opened->stream, junk);
  if (!written)
    co_return fail(CoreError::network(written.error().text));
  // Closing first could end the other side's exchange before it reads.
  co_await opened->conn.closed();
  // The number carries nothing; a value only says that the frame went out and the connection has
  // since closed.
  co_return 0;
}

TEST_F(OneHostOnTheNetwork, MalformedFramesOnEitherProtocolAreToldWithTheirSource) {
  open_offer(inviter_);
  struct Case {
    NetDevice* from;
    std::string_view alpn;
    std::string source;
  };
  // One case for each protocol, each from a device with its own address, so the source tells the
  // two reports apart afterwards.
  for (const Case& c :
       {Case{&joiner_, kPairAlpn, "127.0.0.2"}, Case{&member_, kSyncAlpn, "127.0.0.4"}}) {
    auto net = peer_net_handle(*c.from->core);
    ASSERT_TRUE(net);
    auto sent = peer_block_on(
        **net, send_junk((*net)->endpoint(), inviter_.node_id(), at_, std::string(c.alpn)));
    ASSERT_TRUE(sent) << c.alpn << ": " << sent.error().message();
  }
  // Polled, because the dialer's seeing the close does not promise that the inviter has already
  // noted the frame. The exact count also makes the two index reads below valid.
  ASSERT_TRUE(tarnwick_platform::testing_support::eventually(
      [&] { return inviter_.malformed_frames().size() == 2; }));
  std::vector<MalformedFrame> told = inviter_.malformed_frames();
  // Sorted by source so that the checks do not depend on the order in which the reports were
  // stored.
  std::sort(told.begin(), told.end(),
            [](const auto& a, const auto& b) { return a.source < b.source; });
  EXPECT_EQ(told[0].source, "127.0.0.2");
  EXPECT_EQ(told[0].protocol, kPairAlpn);
  EXPECT_EQ(told[1].source, "127.0.0.4");
  EXPECT_EQ(told[1].protocol, kSyncAlpn);
  for (const MalformedFrame& frame : told)
    EXPECT_FALSE(frame.error.empty());
}

}  // namespace
}  // namespace tarnwick_core::testing
