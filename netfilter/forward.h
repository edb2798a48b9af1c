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
#include "netfilter/query_policy.h"

namespace tarnwick_netfilter {

inline constexpr std::size_t kMaxDatagram = 4096;

// Asks the servers in order, each at most once, from a fresh socket on a
// port the system chooses. An attempt ends when `wait` passes or when the
// send or receive fails (an answer over 4,096 bytes too). A datagram from
// anywhere but that server's exact address, or one that does not carry the
// query's id, is dropped and the wait goes on: anyone who learns the
// socket's port could send one, and must not make lookups fail. The first
// datagram from the server under the query's id ends the search, whatever
// else it holds.
asio::awaitable<std::optional<Bytes>> ask_upstream(
    const Bytes& query, const std::vector<asio::ip::udp::endpoint>& servers,
    std::chrono::milliseconds wait);

// A datagram's sender as the kernel gave it.
struct Sender {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// What one query needs besides its bytes; shared by every query of the
// resolver and never changed after the start.
struct QueryContext {
  QueryPolicy& policy;
  const std::vector<asio::ip::udp::endpoint>& upstream;
  std::chrono::milliseconds upstream_wait;
};

// Decides on `datagram`, forwards it when allowed and sends at most one
// reply to `client` from the listening socket `reply_fd`. Failures end the
// query silently: the client's own resolver retries.
asio::awaitable<void> serve_query(const QueryContext& context, int reply_fd, Bytes datagram,
                                  Sender client);

}  // namespace tarnwick_netfilter

#endif  // TARNWICK_NETFILTER_FORWARD_H_
