#ifndef TARNWICK_QUIC_TESTS_LOOPBACK_H_
#define TARNWICK_QUIC_TESTS_LOOPBACK_H_

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "quic/endpoint.h"

namespace tarnwick_quic::testing {

inline const std::string kAlpn = "twk/test/1";

SecretKey random_secret();

// One peer as the system runs it: a run time of its own and an endpoint on
// a loopback address.
struct Peer {
  explicit Peer(EndpointOptions options);
  ~Peer();
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<Endpoint> endpoint;
  SecretKey secret;

  // The address dialers use to reach this peer.
  std::vector<asio::ip::udp::endpoint> addresses() const;
};

// Options for a peer on 127.0.0.1 offering `alpns`.
EndpointOptions loopback_options(std::vector<std::string> alpns = {kAlpn},
                                 std::string address = "127.0.0.1");

// A connection dialled to `peer` with the one stream the dialer opens.
struct Dialed {
  Connection conn;
  Stream stream;
};
asio::awaitable<Result<Dialed>> dial_stream(Endpoint& endpoint, EndpointId peer,
                                            asio::ip::udp::endpoint address);

// Starts `task` on `runtime` and hands back its result as a future.
template <class T>
std::future<Result<T>> start(Runtime& runtime, asio::awaitable<Result<T>> task) {
  return asio::co_spawn(asio::make_strand(runtime.context()), std::move(task), asio::use_future);
}

}  // namespace tarnwick_quic::testing

#endif  // TARNWICK_QUIC_TESTS_LOOPBACK_H_
