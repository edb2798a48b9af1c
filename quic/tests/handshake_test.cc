/*
 * Dials real endpoints over loopback UDP and checks which handshakes succeed and which error text
 * the dialer gets, then covers port conflicts, key wiping and the hex form of ids. A handshake
 * test builds its peers, each with a runtime of its own, and blocks the test thread on the
 * dialer's runtime until connect yields a Result. The table-driven suite also keeps an accept
 * pending on the server's runtime, so it can compare what the two sides learned. Options have to
 * be final before a Peer is built, because its constructor binds the endpoint.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <new>

#include "quic/tests/loopback.h"

namespace tarnwick_quic {
namespace {

using namespace std::chrono_literals;
using testing::kAlpn;
using testing::loopback_options;
using testing::Peer;
using testing::start;

// The coroutine owns a handle to the endpoint, which keeps the endpoint alive while the accept is
// pending on the server's runtime.
asio::awaitable<Result<Connection>> accept_one(std::shared_ptr<Endpoint> endpoint) {
  co_return co_await endpoint->accept();
}

// One row of the table. The test prepares a dial that would succeed and setup changes only what
// the row is about, so a failure has a single cause.
struct HandshakeCase {
  std::string name;
  // Adjusts the dialer's options and the id and protocol it dials with.
  std::function<void(EndpointOptions& dialer, EndpointId& dialled, std::string& alpn)> setup;
  std::string error;  // expected start of the dialer's error; empty: success
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of a dump
// of its bytes.
void PrintTo(const HandshakeCase& c, std::ostream* os) {
  *os << c.name;
}

class HandshakeOutcome : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeOutcome, MatchesTheIdentityAndProtocolRules) {
  const auto& param = GetParam();
  // The wanted protocol is second in the server's list, so a server that settled on its first
  // entry would fail the RightId row.
  Peer server(loopback_options({"twk/other/1", kAlpn}));
  auto dialer_options = loopback_options({});
  EndpointId dialled = server.endpoint->id();
  std::string alpn = kAlpn;
  param.setup(dialer_options, dialled, alpn);
  Peer client(dialer_options);

  // The accept runs on the server's runtime while the dial blocks this thread. In the failing rows
  // its one-second limit is the expected outcome, so those rows last at least that long.
  auto accepted = start(*server.runtime, with_timeout(accept_one(server.endpoint), 1s));
  auto connected =
      peer_block_on(*client.runtime, client.endpoint->connect(dialled, server.addresses(), alpn));
  if (param.error.empty()) {
    ASSERT_TRUE(connected) << connected.error().text;
    EXPECT_EQ(connected->remote_id(), server.endpoint->id());
    EXPECT_EQ(connected->alpn(), kAlpn);
    auto served = accepted.get();
    ASSERT_TRUE(served) << served.error().text;
    EXPECT_EQ(served->remote_id(), client.endpoint->id());
    EXPECT_EQ(served->alpn(), kAlpn);
  } else {
    ASSERT_FALSE(connected);
    // rfind from position 0 tests for a prefix, so the error may carry more text after the alert
    // number.
    EXPECT_EQ(connected.error().text.rfind(param.error, 0), 0u) << connected.error().text;
    // A refused dialer never reaches the accepting side.
    auto served = accepted.get();
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().text, "timeout");
  }
}

// The numbers are TLS alert codes: 42 is bad_certificate, 51 decrypt_error, 116
// certificate_required and 120 no_application_protocol. Row names become part of the test names,
// so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, HandshakeOutcome,
    ::testing::Values(HandshakeCase{"RightId", [](auto&, auto&, auto&) {}, ""},
                      HandshakeCase{"WrongExpectedId",
                                    [](auto&, EndpointId& dialled, auto&) {
                                      // The server still presents its own key; only the dialer's
                                      // expectation is wrong.
                                      dialled = endpoint_id_of(testing::random_secret());
                                    },
                                    "tls alert 42"},
                      HandshakeCase{"NoClientKey",
                                    [](EndpointOptions& o, auto&, auto&) { o.present_key = false; },
                                    "tls alert 116"},
                      HandshakeCase{"KeyTheClientDoesNotHold",
                                    [](EndpointOptions& o, auto&, auto&) {
                                      // The secret in the options stays as it was, so the claimed
                                      // id belongs to a key other than the one the dialer holds.
                                      o.claimed_id = endpoint_id_of(testing::random_secret());
                                    },
                                    "tls alert 51"},
                      HandshakeCase{"UnknownAlpn",
                                    [](auto&, auto&, std::string& alpn) { alpn = "twk/unknown/1"; },
                                    "tls alert 120"},
                      HandshakeCase{"MissingAlpn",
                                    [](auto&, auto&, std::string& alpn) { alpn.clear(); },
                                    "tls alert 120"}),
    [](const auto& info) { return info.param.name; });

TEST(Handshake, WorksOverIpv6Loopback) {
  Peer server(loopback_options({kAlpn}, "::1"));
  Peer client(loopback_options({}, "::1"));
  auto connected = peer_block_on(
      *client.runtime, client.endpoint->connect(server.endpoint->id(), server.addresses(), kAlpn));
  ASSERT_TRUE(connected) << connected.error().text;
  EXPECT_EQ(connected->remote_id(), server.endpoint->id());
}

TEST(Handshake, UnusableAddressesAreSkipped) {
  Peer server(loopback_options());
  Peer client(loopback_options({}));
  auto addresses = server.addresses();
  // An IPv6 address cannot be reached from an IPv4 socket; the duplicate
  // counts once.
  addresses.insert(addresses.begin(), asio::ip::udp::endpoint(asio::ip::make_address("::1"), 9));
  // The list is now [::1]:9, the server, the server again.
  addresses.push_back(addresses.back());
  auto connected = peer_block_on(*client.runtime,
                                 client.endpoint->connect(server.endpoint->id(), addresses, kAlpn));
  ASSERT_TRUE(connected) << connected.error().text;
}

TEST(Handshake, AnAddressThatNeverAnswersDoesNotHoldTheOthersUp) {
  asio::io_context io;
  // Bound but never read: datagrams sent here get no answer, whereas a closed port could draw an
  // error from the system.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Peer server(loopback_options());
  Peer client(loopback_options({}));
  auto addresses = server.addresses();
  // Tried in turn, the silent address would use up the whole connect limit.
  addresses.insert(addresses.begin(), silent.local_endpoint());
  auto connected = peer_block_on(*client.runtime,
                                 client.endpoint->connect(server.endpoint->id(), addresses, kAlpn));
  ASSERT_TRUE(connected) << connected.error().text;
}

TEST(Handshake, SilentPeerTimesOut) {
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto options = loopback_options({});
  options.connect_timeout = 300ms;
  Peer client(options);
  auto started = std::chrono::steady_clock::now();
  auto connected = peer_block_on(*client.runtime,
                                 client.endpoint->connect(endpoint_id_of(testing::random_secret()),
                                                          {silent.local_endpoint()}, kAlpn));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text, "timeout");
  // The lower bound tells a real wait from an attempt that gave up at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST(Handshake, DialOnlyEndpointRefusesConnections) {
  // With an empty protocol list the endpoint still has a UDP address, and the dialer hears of the
  // refusal instead of running into its timeout.
  Peer dial_only(loopback_options({}));
  Peer client(loopback_options({}));
  auto connected = peer_block_on(
      *client.runtime,
      client.endpoint->connect(dial_only.endpoint->id(), dial_only.addresses(), kAlpn));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text, "connection refused");
}

TEST(Handshake, AnEndpointOnBothFamiliesServesAndReachesEither) {
  Peer server(loopback_options({kAlpn}, "::"));
  // A wildcard bind names no single address to dial, so the port is paired with each loopback
  // address in turn.
  const std::uint16_t port = server.endpoint->local_address().port();
  Peer dialer(loopback_options({}, "::"));
  for (const char* ip : {"127.0.0.1", "::1"}) {
    Peer client(loopback_options({}, ip));
    auto served = peer_block_on(
        *client.runtime, client.endpoint->connect(
                             server.endpoint->id(),
                             {asio::ip::udp::endpoint(asio::ip::make_address(ip), port)}, kAlpn));
    ASSERT_TRUE(served) << ip << ": " << served.error().text;

    // The other direction: the dialer bound to both families reaches a peer that is bound to one.
    Peer peer(loopback_options({kAlpn}, ip));
    auto reached = peer_block_on(
        *dialer.runtime, dialer.endpoint->connect(peer.endpoint->id(), peer.addresses(), kAlpn));
    ASSERT_TRUE(reached) << ip << ": " << reached.error().text;
  }
}

TEST(Bind, PortInUseFails) {
  Peer first(loopback_options());
  // Endpoint::bind is called directly because Peer aborts the process when a bind fails.
  auto runtime = Runtime::start().value();
  // The second address shows that a bind on both families also collides with a port held on IPv4
  // alone.
  for (const char* address : {"127.0.0.1", "::"}) {
    auto options = loopback_options({kAlpn}, address);
    options.port = first.endpoint->local_address().port();
    auto second = Endpoint::bind(*runtime, options);
    ASSERT_FALSE(second) << address;
    EXPECT_NE(second.error().text.find("cannot bind"), std::string::npos);
  }
}

// The endpoint's key leaves nothing behind in the memory it held.
TEST(SecretKey, WipesItselfWhenDestroyed) {
  // The key is built in storage the test owns, so its bytes can still be examined after the
  // destructor has run.
  alignas(SecretKey) std::array<std::uint8_t, sizeof(SecretKey)> storage;
  auto* key = new (storage.data()) SecretKey(testing::random_secret());
  // At least one byte must be nonzero beforehand, or the check after destruction would prove
  // nothing.
  ASSERT_NE(std::count(storage.begin(), storage.end(), 0), static_cast<long>(storage.size()));
  key->~SecretKey();
  EXPECT_EQ(std::count(storage.begin(), storage.end(), 0), static_cast<long>(storage.size()));
}

TEST(EndpointIdText, RoundTripsAndRefusesNonKeys) {
  auto id = endpoint_id_of(testing::random_secret());
  auto text = to_hex(id);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(endpoint_id_from_hex(text), id);
  std::string upper = text;
  for (auto& ch : upper)
    ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(endpoint_id_from_hex(upper), id);
  // One character short, then the right length with a character that is not a hex digit.
  EXPECT_FALSE(endpoint_id_from_hex(text.substr(1)));
  EXPECT_FALSE(endpoint_id_from_hex("g" + text.substr(1)));
  // y = 2 is not on the curve.
  EXPECT_FALSE(
      endpoint_id_from_hex("0200000000000000000000000000000000000000000000000000000000000000"));
}

}  // namespace
}  // namespace tarnwick_quic
