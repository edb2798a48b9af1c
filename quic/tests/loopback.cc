/*
 * Creates peers with fresh keys on loopback and the dialled stream the tests start from. A failed
 * setup aborts the process, so a constructed Peer has a bound endpoint.
 */
#include "quic/tests/loopback.h"

#include <sodium.h>

#include <cstdlib>

namespace tarnwick_quic::testing {

SecretKey random_secret() {
  // sodium_init returns 1 when the library is already set up, so repeated calls pass; it must
  // precede the random bytes.
  if (sodium_init() < 0)
    std::abort();
  SecretKey secret;
  randombytes_buf(secret.data(), secret.size());
  return secret;
}

EndpointOptions loopback_options(std::vector<std::string> alpns, std::string address) {
  EndpointOptions options;
  options.secret = random_secret();
  options.address = std::move(address);
  options.alpns = std::move(alpns);
  return options;
}

Peer::Peer(EndpointOptions options) : runtime(Runtime::start().value()), secret(options.secret) {
  auto bound = Endpoint::bind(*runtime, options);
  if (!bound)
    std::abort();
  endpoint = *bound;
}

Peer::~Peer() {
  // The endpoint was bound on this runtime, so its handle is released first.
  endpoint.reset();
  runtime.reset();
}

std::vector<asio::ip::udp::endpoint> Peer::addresses() const {
  return {endpoint->local_address()};
}

asio::awaitable<Result<Dialed>> dial_stream(Endpoint& endpoint, EndpointId peer,
                                            asio::ip::udp::endpoint address) {
  std::vector<asio::ip::udp::endpoint> addresses{address};
  auto conn = co_await endpoint.connect(peer, addresses, kAlpn);
  if (!conn)
    co_return tl::unexpected(conn.error());
  auto stream = co_await conn->open_stream();
  if (!stream)
    co_return tl::unexpected(stream.error());
  co_return Dialed{*conn, *stream};
}

}  // namespace tarnwick_quic::testing
