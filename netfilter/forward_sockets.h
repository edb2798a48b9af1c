// The sockets that one resolver thread's forwarded queries leave from, kept
// open between queries so that a lookup costs no socket of its own. For
// each upstream server the pool holds UDP sockets connected to that server
// (the kernel drops what comes from anywhere else), each bound to a port
// the kernel draws at random from its ephemeral range. What keeps a forged
// answer hard is kept:
//  - a query leaves from a socket chosen at random among at least
//    kMinIdleChoice idle ones, so its source port is one of many;
//  - it carries an id drawn at random that was never used before on that
//    socket, so an answer arriving late for an earlier query on the same
//    socket can never be taken for a later one's;
//  - a socket is closed after kMaxUses queries or once kMaxAge has passed
//    since it was opened, so a port that leaks is soon worthless.
//
//   ForwardSockets sockets(servers, max_idle, poller);
//   auto socket = sockets.borrow(0);   // a socket connected to servers[0]
//   auto id = (*socket)->fresh_id();
//   ... // send under `id`; the poller reports the socket readable
//   sockets.give_back(*socket);
//
// Every socket the pool opens is watched by `poller` under its descriptor.
// The pool belongs to one thread. `servers` and `poller` must outlive it.
#ifndef TARNWICK_NETFILTER_FORWARD_SOCKETS_H_
#define TARNWICK_NETFILTER_FORWARD_SOCKETS_H_

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

#include "platform/readiness.h"
#include "platform/unique_fd.h"

namespace tarnwick_netfilter {

inline constexpr std::size_t kMinIdleChoice = 16;
inline constexpr std::size_t kMaxUses = 100;
inline constexpr std::chrono::seconds kMaxAge{30};

// One pooled socket with the ids already sent from it.
class ForwardSocket {
 public:
  ForwardSocket(tarnwick_platform::UniqueFd fd, std::size_t server,
                std::chrono::steady_clock::time_point opened);

  int fd() const { return fd_.get(); }
  // The index of the server it is connected to.
  std::size_t server() const { return server_; }

  // A random query id never returned before for this socket.
  std::uint16_t fresh_id();

  // Whether the socket has served its number of queries or its time.
  bool spent(std::chrono::steady_clock::time_point now) const;

 private:
  tarnwick_platform::UniqueFd fd_;
  std::size_t server_;
  std::chrono::steady_clock::time_point opened_;
  std::vector<std::uint16_t> used_ids_;
};

class ForwardSockets {
 public:
  // Keeps at most `max_idle` idle sockets per server (at least
  // kMinIdleChoice, or none could ever be reused).
  ForwardSockets(const std::vector<asio::ip::udp::endpoint>& servers, std::size_t max_idle,
                 tarnwick_platform::ReadinessPoller& poller);
  ForwardSockets(const ForwardSockets&) = delete;
  ForwardSockets& operator=(const ForwardSockets&) = delete;

  // A socket connected to servers[server]: one of the idle ones at random
  // when there are enough of them to choose from, else a new one. Fails
  // only when a new socket cannot be opened, connected or watched. It stays
  // the pool's; the borrower must give it back or discard it.
  tl::expected<ForwardSocket*, std::error_code> borrow(std::size_t server);

  // Takes a borrowed socket back for later queries, or closes it when it
  // is spent or enough others are idle.
  void give_back(ForwardSocket* socket);
  // Closes a borrowed socket, one whose receiving failed.
  void discard(ForwardSocket* socket);

  // The pool's socket with descriptor `fd`, borrowed or idle; none when
  // the pool holds none.
  ForwardSocket* find(int fd) const;

 private:
  ForwardSocket* take_idle(std::size_t server);
  tl::expected<ForwardSocket*, std::error_code> open(std::size_t server);

  const std::vector<asio::ip::udp::endpoint>& servers_;
  std::size_t max_idle_;
  tarnwick_platform::ReadinessPoller& poller_;
  std::unordered_map<int, std::unique_ptr<ForwardSocket>> open_;  // by descriptor
  std::vector<std::vector<ForwardSocket*>> idle_;                 // one list per server
};

}  // namespace tarnwick_netfilter

#endif  // TARNWICK_NETFILTER_FORWARD_SOCKETS_H_
