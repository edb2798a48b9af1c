// The local DNS resolver: UDP listeners (127.0.0.1:53 and [::1]:53 by
// default) served by threads of its own. Each thread takes datagrams from
// every listening socket as they come (the system wakes one waiting thread
// per datagram) and serves each query to its end itself: it hands it to a
// QueryPolicy and, when the policy allows it, forwards it to the upstream
// servers one after the other (3 s each), waiting for answers beside new
// datagrams; the answer goes back with every time to live capped at 60 s.
// Only UDP is served. A policy that blocks holds up its own thread, that
// thread's queries waiting for an answer, and nothing else: the other
// threads go on receiving and answering.
//
//   auto resolver = tarnwick_netfilter::Resolver::start(
//       {.upstream = parse_upstream_servers(text)}, policy, log);
//   ... // serves until the handle is destroyed
//
// start() binds the listening addresses in order; an address that cannot be
// bound is reported through `log` ("could not open port 53") and the others
// still serve. Destroying the handle stops the threads; queries in progress
// are abandoned without an answer. The handle is not copyable; its methods
// may be called from any thread.
#ifndef TARNWICK_NETFILTER_RESOLVER_H_
#define TARNWICK_NETFILTER_RESOLVER_H_

#include <asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "netfilter/query_policy.h"

namespace tarnwick_netfilter {

// Every query in flight may hold a forwarding socket for up to 3 s per
// server; past this many, new datagrams are dropped until some finish, so a
// flood cannot use up the agent's descriptors or memory.
inline constexpr std::size_t kMaxQueriesInFlight = 512;

struct ResolverSettings {
  // Bound in this order. Tests use port 0 or another loopback address.
  std::vector<asio::ip::udp::endpoint> listen = {
      {asio::ip::make_address_v4("127.0.0.1"), 53},
      {asio::ip::make_address_v6("::1"), 53},
  };
  // Tried in this order, each at most once per query; may be empty (then
  // only the policy's own answers are sent).
  std::vector<asio::ip::udp::endpoint> upstream;
  // How long one upstream server may take to answer.
  std::chrono::milliseconds upstream_wait{3000};
  // Threads that receive and serve the queries; 0 means one per logical
  // processor.
  unsigned workers = 0;
};

// Receives the resolver's error records: the message ("could not open port
// 53", "the local DNS stopped") and the failure's text. Calls are
// serialized; they come from the starting thread or a serving thread.
using ResolverLog = std::function<void(std::string_view message, std::string_view error)>;

// Why the resolver does not serve.
struct ResolverError {
  enum class Kind {
    kNoAddress,  // no listening address could be bound (each one logged)
    kNoRuntime,  // the serving threads could not be started
  };
  Kind kind = Kind::kNoAddress;
  std::string text;  // the failure's display text
};

class Resolver {
 public:
  // Binds and starts serving. Fails only when no listening address could be
  // bound or the serving threads cannot be started.
  static tl::expected<std::unique_ptr<Resolver>, ResolverError> start(
      ResolverSettings settings, std::shared_ptr<QueryPolicy> policy, ResolverLog log);

  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The addresses actually listened on (with the port the system chose for
  // a port 0), in the order of the settings; failed ones left out.
  std::vector<asio::ip::udp::endpoint> listening() const;
  // Whether any listening socket still receives ("the local DNS stopped"
  // has not been logged for all of them).
  bool receiving() const;

  struct State;

 private:
  explicit Resolver(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick_netfilter

#endif  // TARNWICK_NETFILTER_RESOLVER_H_
