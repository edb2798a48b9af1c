// Forwarding of one query to the upstream DNS servers, and the handling of
// one received datagram from policy to reply. Both run as coroutines; the
// operations of one query must all run on one thread at a time (the
// resolver gives each query a strand of its own).
#ifndef TARNWICK_NETFILTER_FORWARD_H_
#define TARNWICK_NETFILTER_FORWARD_H_

#include <sys/socket.h>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "netfilter/dns_message.h"
#include "netfilter/forward_sockets.h"
#include "netfilter/query_policy.h"

namespace tarnwick_netfilter {

inline constexpr std::size_t kMaxDatagram = 4096;

// A datagram's sender as the kernel gave it.
struct Sender {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// What one query needs besides its bytes; shared by every query of the
// resolver and never changed after the start. `sockets` serves `upstream`.
struct QueryContext {
  QueryPolicy& policy;
  const std::vector<asio::ip::udp::endpoint>& upstream;
  std::chrono::milliseconds upstream_wait;
  ForwardSockets& sockets;
};

// Asks the upstream servers in order, each at most once, each time from a
// pooled socket under a fresh random id (see ForwardSockets). An attempt
// ends when `upstream_wait` passes or when the send or receive fails (an
// answer over 4,096 bytes too). A datagram from anywhere but that server's
// exact address, or one that does not carry the attempt's id, is dropped
// and the wait goes on: anyone who learns the socket's port could send one,
// and must not make lookups fail. The first datagram from the server under
// the attempt's id ends the search, whatever else it holds; it comes back
// under the id of `query`.
asio::awaitable<std::optional<Bytes>> ask_upstream(Bytes query, const QueryContext& context);

// Decides on `datagram`, forwards it when allowed and sends at most one
// reply to `client` from the listening socket `reply_fd`. Failures end the
// query silently: the client's own resolver retries.
asio::awaitable<void> serve_query(const QueryContext& context, int reply_fd, Bytes datagram,
                                  Sender client);

}  // namespace tarnwick_netfilter

#endif  // TARNWICK_NETFILTER_FORWARD_H_
