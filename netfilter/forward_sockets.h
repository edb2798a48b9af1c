// The sockets that forwarded queries leave from, kept open between queries
// so that a lookup costs no socket of its own. For each upstream server the
// pool holds UDP sockets connected to that server (the kernel drops what
// comes from anywhere else), each bound to a port the kernel draws at random
// from its ephemeral range. What keeps a forged answer hard is kept:
//  - a query leaves from a socket chosen at random among at least
//    kMinIdleChoice idle ones, so its source port is one of many;
//  - it carries an id drawn at random that was never used before on that
//    socket, so an answer arriving late for an earlier query on the same
//    socket can never be taken for a later one's;
//  - a socket is closed after kMaxUses queries or once kMaxAge has passed
//    since it was opened, so a port that leaks is soon worthless.
//
//   ForwardSockets sockets(executor, servers);
//   auto socket = sockets.borrow(0);   // a socket connected to servers[0]
//   auto id = (*socket)->fresh_id();
//   ... // send under `id`, receive the answer
//   sockets.give_back(0, std::move(*socket));
//
// borrow() and give_back() may be called from any thread; a borrowed socket
// belongs to its borrower alone until it is given back. `servers` must
// outlive the pool; the executor's context must outlive every socket.
#ifndef TARNWICK_NETFILTER_FORWARD_SOCKETS_H_
#define TARNWICK_NETFILTER_FORWARD_SOCKETS_H_

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

namespace tarnwick_netfilter {

inline constexpr std::size_t kMinIdleChoice = 16;
// As many as the resolver lets queries be in flight at once, so that a busy
// resolver keeps what it will need again instead of closing and opening.
inline constexpr std::size_t kMaxIdle = 512;
inline constexpr std::size_t kMaxUses = 100;
inline constexpr std::chrono::seconds kMaxAge{30};

// One pooled socket with the ids already sent from it.
class ForwardSocket {
 public:
  ForwardSocket(asio::ip::udp::socket socket, std::chrono::steady_clock::time_point opened);

  asio::ip::udp::socket& socket() { return socket_; }

  // A random query id never returned before for this socket.
  std::uint16_t fresh_id();

  // Whether the socket has served its number of queries or its time.
  bool spent(std::chrono::steady_clock::time_point now) const;

 private:
  asio::ip::udp::socket socket_;
  std::chrono::steady_clock::time_point opened_;
  std::vector<std::uint16_t> used_ids_;
};

class ForwardSockets {
 public:
  ForwardSockets(asio::io_context::executor_type executor,
                 const std::vector<asio::ip::udp::endpoint>& servers);
  ForwardSockets(const ForwardSockets&) = delete;
  ForwardSockets& operator=(const ForwardSockets&) = delete;

  // A socket connected to servers[server]: one of the idle ones at random
  // when there are enough of them to choose from, else a new one. Fails
  // only when a new socket cannot be opened or connected.
  tl::expected<std::unique_ptr<ForwardSocket>, std::error_code> borrow(std::size_t server);

  // Takes a socket back for later queries, or closes it when it is spent or
  // enough others are idle. A socket whose receiving failed is not given
  // back: destroying it closes it.
  void give_back(std::size_t server, std::unique_ptr<ForwardSocket> socket);

 private:
  std::unique_ptr<ForwardSocket> take_idle(std::size_t server);
  tl::expected<std::unique_ptr<ForwardSocket>, std::error_code> open(std::size_t server);

  asio::io_context::executor_type executor_;
  const std::vector<asio::ip::udp::endpoint>& servers_;
  std::mutex mutex_;
  std::vector<std::vector<std::unique_ptr<ForwardSocket>>> idle_;  // one list per server
};

}  // namespace tarnwick_netfilter

#endif  // TARNWICK_NETFILTER_FORWARD_SOCKETS_H_
