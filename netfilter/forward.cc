#include "netfilter/forward.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "netfilter/answers.h"

namespace tarnwick_netfilter {
namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Family, address and port, and for IPv6 the flow information and scope as
// well: an answer from any other socket address is not the server's. The
// connected socket already drops datagrams from other addresses and ports.
bool is_from(const sockaddr_storage& from, const udp::endpoint& server) {
  if (from.ss_family != server.data()->sa_family)
    return false;
  if (from.ss_family == AF_INET) {
    const auto& got = reinterpret_cast<const sockaddr_in&>(from);
    const auto& want = *reinterpret_cast<const sockaddr_in*>(server.data());
    return got.sin_port == want.sin_port && got.sin_addr.s_addr == want.sin_addr.s_addr;
  }
  const auto& got = reinterpret_cast<const sockaddr_in6&>(from);
  const auto& want = *reinterpret_cast<const sockaddr_in6*>(server.data());
  return got.sin6_port == want.sin6_port && got.sin6_flowinfo == want.sin6_flowinfo &&
         got.sin6_scope_id == want.sin6_scope_id &&
         std::memcmp(&got.sin6_addr, &want.sin6_addr, sizeof got.sin6_addr) == 0;
}

void set_id(Bytes& message, std::uint16_t id) {
  message[0] = static_cast<std::uint8_t>(id >> 8);
  message[1] = static_cast<std::uint8_t>(id);
}

std::uint16_t id_of(ByteView message) {
  return static_cast<std::uint16_t>(message[0] << 8 | message[1]);
}

bool send_datagram(int fd, ByteView bytes, const sockaddr* to, socklen_t length) {
  return ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to, length) ==
         static_cast<ssize_t>(bytes.size());
}

}  // namespace

QueryWorker::QueryWorker(const QueryContext& context, tarnwick_platform::ReadinessPoller& poller)
    // One byte more than an answer may have shows one that is too long.
    : context_(context),
      sockets_(context.upstream, context.max_idle_sockets, poller),
      buffer_(kMaxDatagram + 1) {}

void QueryWorker::start(int reply_fd, ByteView datagram, const Sender& client, QueryCount count) {
  auto verdict = dns_verdict(datagram, context_.policy);
  switch (verdict.kind) {
    case DnsVerdict::Kind::kAnswer:
      send_datagram(reply_fd, verdict.bytes, reinterpret_cast<const sockaddr*>(&client.address),
                    client.length);
      return;
    case DnsVerdict::Kind::kForward: {
      if (verdict.bytes.size() < 2)
        return;
      auto client_id = id_of(verdict.bytes);
      ask_next_server(Forwarding{Bytes(datagram.begin(), datagram.end()), std::move(verdict.bytes),
                                 verdict.rewritten, client_id, reply_fd, client, 0,
                                 std::move(count)});
      return;
    }
    case DnsVerdict::Kind::kDrop:
      return;
  }
}

// Asks the servers from `forwarding.server` on until one attempt is under
// way; the query ends without a reply when none is left.
void QueryWorker::ask_next_server(Forwarding forwarding) {
  for (; forwarding.server < context_.upstream.size(); ++forwarding.server) {
    if (ask(forwarding))
      return;
  }
}

// Sends the query to its current server from a borrowed socket under a
// fresh id. A failed send may have reported an error the kernel kept for
// the socket; it is closed and a new one serves the next query.
bool QueryWorker::ask(Forwarding& forwarding) {
  auto socket = sockets_.borrow(forwarding.server);
  if (!socket)
    return false;
  std::uint16_t id = (*socket)->fresh_id();
  set_id(forwarding.query, id);
  if (!send_datagram((*socket)->fd(), forwarding.query, nullptr, 0)) {
    sockets_.discard(*socket);
    return false;
  }
  int fd = (*socket)->fd();
  std::uint64_t number = ++attempts_;
  deadlines_.push_back({Clock::now() + context_.upstream_wait, fd, number});
  waiting_.emplace(fd, Attempt{*socket, id, number, std::move(forwarding)});
  return true;
}

void QueryWorker::on_readable(int fd) {
  auto* socket = sockets_.find(fd);
  if (!socket)
    return;  // closed since the poller saw it
  const auto waiting = waiting_.find(fd);
  while (true) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    ssize_t got = ::recvfrom(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return;
      // An ICMP error left by an earlier send is no answer.
      if (errno == ECONNREFUSED || errno == EINTR)
        continue;
      if (waiting != waiting_.end())
        give_up(waiting, false);
      else
        sockets_.discard(socket);
      return;
    }
    // Late answers to earlier queries, or anything on an idle socket.
    if (waiting == waiting_.end() || got < 2 ||
        !is_from(from, context_.upstream[socket->server()]) || id_of(buffer_) != waiting->second.id)
      continue;
    if (static_cast<std::size_t>(got) > kMaxDatagram)
      give_up(waiting, true);
    else
      answer(waiting, ByteView(buffer_.data(), static_cast<std::size_t>(got)));
    return;
  }
}

void QueryWorker::give_up(std::unordered_map<int, Attempt>::iterator waiting, bool socket_usable) {
  auto attempt = std::move(waiting->second);
  waiting_.erase(waiting);
  if (socket_usable)
    sockets_.give_back(attempt.socket);
  else
    sockets_.discard(attempt.socket);
  ++attempt.forwarding.server;
  ask_next_server(std::move(attempt.forwarding));
}

void QueryWorker::answer(std::unordered_map<int, Attempt>::iterator waiting, ByteView received) {
  auto attempt = std::move(waiting->second);
  waiting_.erase(waiting);
  sockets_.give_back(attempt.socket);
  auto& forwarding = attempt.forwarding;
  Bytes answer(received.begin(), received.end());
  set_id(answer, forwarding.client_id);
  if (auto reply = dns_answer_inspect(forwarding.datagram, answer, forwarding.rewritten))
    send_datagram(forwarding.reply_fd, *reply,
                  reinterpret_cast<const sockaddr*>(&forwarding.client.address),
                  forwarding.client.length);
}

std::optional<std::chrono::milliseconds> QueryWorker::expire(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.front().at <= now) {
    auto due = deadlines_.front();
    deadlines_.pop_front();
    auto waiting = waiting_.find(due.fd);
    if (waiting != waiting_.end() && waiting->second.number == due.attempt)
      give_up(waiting, true);
  }
  if (deadlines_.empty())
    return std::nullopt;
  // Rounded up: waking before the deadline would only wait again.
  return std::chrono::ceil<std::chrono::milliseconds>(deadlines_.front().at - now);
}

}  // namespace tarnwick_netfilter
