#include "netfilter/forward.h"

#include <netinet/in.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "netfilter/answers.h"

namespace tarnwick_netfilter {
namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Family, address and port, and for IPv6 the flow information and scope as
// well: an answer from any other socket address is not the server's.
bool is_from(const Sender& sender, const udp::endpoint& server) {
  if (sender.address.ss_family != server.data()->sa_family)
    return false;
  if (sender.address.ss_family == AF_INET) {
    const auto& got = reinterpret_cast<const sockaddr_in&>(sender.address);
    const auto& want = *reinterpret_cast<const sockaddr_in*>(server.data());
    return got.sin_port == want.sin_port && got.sin_addr.s_addr == want.sin_addr.s_addr;
  }
  const auto& got = reinterpret_cast<const sockaddr_in6&>(sender.address);
  const auto& want = *reinterpret_cast<const sockaddr_in6*>(server.data());
  return got.sin6_port == want.sin6_port && got.sin6_flowinfo == want.sin6_flowinfo &&
         got.sin6_scope_id == want.sin6_scope_id &&
         std::memcmp(&got.sin6_addr, &want.sin6_addr, sizeof got.sin6_addr) == 0;
}

// The first two bytes of a datagram of `length` (which may exceed the
// buffer when it was cut) are the query's id.
bool carries_id_of(const Bytes& query, const std::array<std::uint8_t, kMaxDatagram>& datagram,
                   std::size_t length) {
  return query.size() >= 2 && length >= 2 && datagram[0] == query[0] && datagram[1] == query[1];
}

bool send_datagram(int fd, const Bytes& bytes, const sockaddr* to, socklen_t length) {
  return ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to, length) ==
         static_cast<ssize_t>(bytes.size());
}

// One attempt at one server; none when it ends without an answer from it.
asio::awaitable<std::optional<Bytes>> ask_one(const Bytes& query, const udp::endpoint& server,
                                              std::chrono::milliseconds wait) {
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  asio::error_code error;
  socket.open(server.protocol(), error);
  if (!error)
    socket.bind(udp::endpoint(server.protocol(), 0), error);
  if (error || !send_datagram(socket.native_handle(), query, server.data(), server.size()))
    co_return std::nullopt;

  asio::steady_timer deadline(executor, wait);
  std::array<std::uint8_t, kMaxDatagram> buffer{};
  while (true) {
    auto ready = co_await (socket.async_wait(udp::socket::wait_read, kNoThrow) ||
                           deadline.async_wait(kNoThrow));
    if (ready.index() == 1 || std::get<0>(std::get<0>(ready)))
      co_return std::nullopt;
    Sender from;
    from.length = sizeof from.address;
    // MSG_TRUNC makes the kernel report a longer datagram's real length.
    ssize_t got =
        ::recvfrom(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                   reinterpret_cast<sockaddr*>(&from.address), &from.length);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    if (got < 0)
      co_return std::nullopt;
    if (!is_from(from, server) || !carries_id_of(query, buffer, static_cast<std::size_t>(got)))
      continue;  // not the answer: the deadline stays where it was
    if (static_cast<std::size_t>(got) > buffer.size())
      co_return std::nullopt;
    co_return Bytes(buffer.begin(), buffer.begin() + got);
  }
}

}  // namespace

asio::awaitable<std::optional<Bytes>> ask_upstream(const Bytes& query,
                                                   const std::vector<udp::endpoint>& servers,
                                                   std::chrono::milliseconds wait) {
  for (const auto& server : servers) {
    if (auto answer = co_await ask_one(query, server, wait))
      co_return answer;
  }
  co_return std::nullopt;
}

asio::awaitable<void> serve_query(const QueryContext& context, int reply_fd, Bytes datagram,
                                  Sender client) {
  auto verdict = dns_verdict(datagram, context.policy);
  std::optional<Bytes> reply;
  switch (verdict.kind) {
    case DnsVerdict::Kind::kAnswer:
      reply = std::move(verdict.bytes);
      break;
    case DnsVerdict::Kind::kForward:
      if (auto answer =
              co_await ask_upstream(verdict.bytes, context.upstream, context.upstream_wait))
        reply = dns_answer_inspect(datagram, *answer, verdict.rewritten);
      break;
    case DnsVerdict::Kind::kDrop:
      break;
  }
  if (reply)
    send_datagram(reply_fd, *reply, reinterpret_cast<const sockaddr*>(&client.address),
                  client.length);
}

}  // namespace tarnwick_netfilter
