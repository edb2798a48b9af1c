#include "netfilter/forward.h"

#include <netinet/in.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "netfilter/answers.h"

namespace tarnwick_netfilter {
namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Family, address and port, and for IPv6 the flow information and scope as
// well: an answer from any other socket address is not the server's. The
// connected socket already drops datagrams from other addresses and ports.
bool is_from(const udp::endpoint& from, const udp::endpoint& server) {
  if (from.data()->sa_family != server.data()->sa_family)
    return false;
  if (from.data()->sa_family == AF_INET) {
    const auto& got = *reinterpret_cast<const sockaddr_in*>(from.data());
    const auto& want = *reinterpret_cast<const sockaddr_in*>(server.data());
    return got.sin_port == want.sin_port && got.sin_addr.s_addr == want.sin_addr.s_addr;
  }
  const auto& got = *reinterpret_cast<const sockaddr_in6*>(from.data());
  const auto& want = *reinterpret_cast<const sockaddr_in6*>(server.data());
  return got.sin6_port == want.sin6_port && got.sin6_flowinfo == want.sin6_flowinfo &&
         got.sin6_scope_id == want.sin6_scope_id &&
         std::memcmp(&got.sin6_addr, &want.sin6_addr, sizeof got.sin6_addr) == 0;
}

void set_id(std::uint8_t* message, std::uint16_t id) {
  message[0] = static_cast<std::uint8_t>(id >> 8);
  message[1] = static_cast<std::uint8_t>(id);
}

bool send_datagram(int fd, const Bytes& bytes, const sockaddr* to, socklen_t length) {
  return ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to, length) ==
         static_cast<ssize_t>(bytes.size());
}

// How waiting for one server's answer ended.
struct Received {
  std::optional<Bytes> answer;
  bool socket_usable = true;  // false after a receive error: the socket goes
};

// Waits up to `wait` for the server's datagram under `id` on `socket`.
// Anything else is dropped and the wait goes on: a late answer to an
// earlier query on this socket carries another id, and an ICMP error left
// by an earlier send is no answer either.
asio::awaitable<Received> receive_answer(udp::socket& socket, const udp::endpoint& server,
                                         std::uint16_t id, std::chrono::milliseconds wait) {
  asio::steady_timer deadline(socket.get_executor(), wait);
  // One byte more than an answer may have shows one that is too long.
  std::array<std::uint8_t, kMaxDatagram + 1> buffer{};
  udp::endpoint from;
  while (true) {
    auto ready = co_await (socket.async_receive_from(asio::buffer(buffer), from, kNoThrow) ||
                           deadline.async_wait(kNoThrow));
    if (ready.index() == 1)
      co_return Received{};
    auto [error, length] = std::get<0>(ready);
    if (error == asio::error::connection_refused)
      continue;
    if (error)
      co_return Received{std::nullopt, false};
    if (!is_from(from, server) || length < 2 || buffer[0] != (id >> 8) || buffer[1] != (id & 0xff))
      continue;  // not the answer: the deadline stays where it was
    if (length > kMaxDatagram)
      co_return Received{};
    co_return Received{Bytes(buffer.begin(), buffer.begin() + length)};
  }
}

// One attempt at servers[index], sending `query` under a fresh id; none
// when it ends without an answer from that server.
asio::awaitable<std::optional<Bytes>> ask_one(Bytes& query, const QueryContext& context,
                                              std::size_t index) {
  auto borrowed = context.sockets.borrow(index);
  if (!borrowed)
    co_return std::nullopt;
  auto& socket = (*borrowed)->socket();
  std::uint16_t id = (*borrowed)->fresh_id();
  set_id(query.data(), id);
  // A failed send may have reported an error the kernel kept for the
  // socket; a new one serves the next query.
  if (!send_datagram(socket.native_handle(), query, nullptr, 0))
    co_return std::nullopt;
  auto received =
      co_await receive_answer(socket, context.upstream[index], id, context.upstream_wait);
  if (received.socket_usable)
    context.sockets.give_back(index, std::move(*borrowed));
  co_return std::move(received.answer);
}

}  // namespace

asio::awaitable<std::optional<Bytes>> ask_upstream(Bytes query, const QueryContext& context) {
  if (query.size() < 2)
    co_return std::nullopt;
  std::uint16_t client_id = static_cast<std::uint16_t>(query[0] << 8 | query[1]);
  for (std::size_t index = 0; index < context.upstream.size(); ++index) {
    if (auto answer = co_await ask_one(query, context, index)) {
      set_id(answer->data(), client_id);
      co_return answer;
    }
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
      if (auto answer = co_await ask_upstream(std::move(verdict.bytes), context))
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
