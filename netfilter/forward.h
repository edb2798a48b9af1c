// The queries that one resolver thread serves, from the received datagram
// to the reply: the policy's decision, the forwarding to the upstream
// servers one after the other, and the inspection of the answer. Nothing
// here blocks but the policy; waiting for an answer is the thread's poller
// reporting a forwarding socket readable, or the attempt's time passing.
//
//   QueryWorker worker(context, poller);
//   worker.start(reply_fd, datagram, client, std::move(count));
//   ... // the poller reports descriptor `fd` readable:
//   worker.on_readable(fd);
//   ... // before waiting again:
//   auto wait = worker.expire(std::chrono::steady_clock::now());
//
// A worker belongs to one thread; several workers share the policy.
#ifndef TARNWICK_NETFILTER_FORWARD_H_
#define TARNWICK_NETFILTER_FORWARD_H_

#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "netfilter/dns_message.h"
#include "netfilter/forward_sockets.h"
#include "netfilter/query_policy.h"
#include "platform/readiness.h"

namespace tarnwick_netfilter {

inline constexpr std::size_t kMaxDatagram = 4096;

// A datagram's sender as the kernel gave it.
struct Sender {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// What the queries need besides their bytes; shared by every worker of the
// resolver and never changed after the start.
struct QueryContext {
  QueryPolicy& policy;
  const std::vector<asio::ip::udp::endpoint>& upstream;
  std::chrono::milliseconds upstream_wait;
  // Idle forwarding sockets each worker keeps per server.
  std::size_t max_idle_sockets;
};

// One query counted among those in flight, from its datagram's receipt to
// its end, answered or not; the count drops when it goes.
class QueryCount {
 public:
  explicit QueryCount(std::atomic<std::size_t>& count) : count_(&count) {}
  QueryCount(QueryCount&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  QueryCount& operator=(QueryCount&&) = delete;
  ~QueryCount() {
    if (count_)
      count_->fetch_sub(1);
  }

 private:
  std::atomic<std::size_t>* count_;
};

class QueryWorker {
 public:
  // Forwarding sockets are watched by `poller` under their descriptors.
  QueryWorker(const QueryContext& context, tarnwick_platform::ReadinessPoller& poller);
  QueryWorker(const QueryWorker&) = delete;
  QueryWorker& operator=(const QueryWorker&) = delete;

  // Decides on `datagram` and sends at most one reply to `client` from the
  // listening socket `reply_fd`, now or once an upstream server has
  // answered. Failures end the query silently: the client's own resolver
  // retries.
  void start(int reply_fd, ByteView datagram, const Sender& client, QueryCount count);

  // Reads what forwarding socket `fd` received. Each server is asked at
  // most once per query, from a pooled socket under a fresh random id (see
  // ForwardSockets). A datagram from anywhere but that server's exact
  // address, or one that does not carry the attempt's id, is dropped and
  // the wait goes on: anyone who learns the socket's port could send one,
  // and must not make lookups fail. The first datagram from the server
  // under the attempt's id ends the search, whatever else it holds (one
  // over 4,096 bytes, or a receive error, ends only that server's attempt);
  // it goes to the client under the client's id.
  void on_readable(int fd);

  // Gives up the attempts whose server has not answered within the wait
  // and asks their next server; returns how long until the next attempt's
  // wait ends, none when no attempt waits.
  std::optional<std::chrono::milliseconds> expire(std::chrono::steady_clock::time_point now);

 private:
  // A query sent on to the upstream servers.
  struct Forwarding {
    Bytes datagram;  // as received: the answer is inspected against it
    Bytes query;     // what goes upstream, under each attempt's own id
    bool rewritten = false;
    std::uint16_t client_id = 0;  // the id the answer goes back under
    int reply_fd = -1;
    Sender client;
    std::size_t server = 0;  // the server asked now
    QueryCount count;
  };
  // The attempt that a borrowed socket waits for.
  struct Attempt {
    ForwardSocket* socket;
    std::uint16_t id;
    std::uint64_t number;
    Forwarding forwarding;
  };
  struct Deadline {
    std::chrono::steady_clock::time_point at;
    int fd;
    std::uint64_t attempt;
  };

  void ask_next_server(Forwarding forwarding);
  bool ask(Forwarding& forwarding);
  // Ends the attempt on `fd` without an answer and asks the next server;
  // the socket is kept for later queries when it still works.
  void give_up(std::unordered_map<int, Attempt>::iterator waiting, bool socket_usable);
  void answer(std::unordered_map<int, Attempt>::iterator waiting, ByteView answer);

  const QueryContext& context_;
  ForwardSockets sockets_;
  std::unordered_map<int, Attempt> waiting_;  // by socket descriptor
  // Every attempt waits as long as the others, so this is in order of time.
  std::deque<Deadline> deadlines_;
  std::uint64_t attempts_ = 0;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace tarnwick_netfilter

#endif  // TARNWICK_NETFILTER_FORWARD_H_
