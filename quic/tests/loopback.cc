#include "quic/tests/loopback.h"

#include <sodium.h>

#include <cstdlib>

namespace tarnwick_quic::testing {

SecretKey random_secret() {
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

Peer::Peer(EndpointOptions options) : runtime(std::make_shared<Runtime>()), secret(options.secret) {
  auto bound = Endpoint::bind(*runtime, options);
  if (!bound)
    std::abort();
  endpoint = *bound;
}

Peer::~Peer() {
  endpoint.reset();
  runtime.reset();
}

std::vector<asio::ip::udp::endpoint> Peer::addresses() const {
  return {endpoint->local_address()};
}

}  // namespace tarnwick_quic::testing
