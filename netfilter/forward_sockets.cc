/*
 * Lends out connected UDP sockets, one per query, and takes them back for reuse. The `open_` map
 * owns every pooled socket, while the `idle_` lists hold bare pointers to those not lent out.
 * borrow() tries take_idle() first and falls back to open(); the borrower then draws an id and
 * ends with give_back() or discard(). Age and use count are tested both on return and again before
 * reuse.
 */
#include "netfilter/forward_sockets.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/crypto/crypto.h"

namespace tarnwick_netfilter {
namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Random bytes drawn in blocks: one draw from the system serves many
// queries.
template <typename Number>
Number random_number() {
  thread_local std::array<std::uint8_t, 256> block;
  thread_local std::size_t taken = block.size();
  // `taken` starts at the block's end, so a thread's first call fills it. At 254, a four-byte draw
  // would reach 258, so the last two bytes are dropped and a new block is drawn.
  if (taken + sizeof(Number) > block.size()) {
    tarnwick_core::crypto::random_bytes(block);
    taken = 0;
  }
  Number number;
  std::memcpy(&number, block.data() + taken, sizeof number);
  taken += sizeof number;
  return number;
}

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

ForwardSocket::ForwardSocket(tarnwick_platform::UniqueFd fd, std::size_t server,
                             Clock::time_point opened)
    : fd_(std::move(fd)), server_(server), opened_(opened) {
  used_ids_.reserve(kMaxUses);
}

std::uint16_t ForwardSocket::fresh_id() {
  std::uint16_t id;
  do
    id = random_number<std::uint16_t>();
  while (std::find(used_ids_.begin(), used_ids_.end(), id) != used_ids_.end());
  used_ids_.push_back(id);
  return id;
}

bool ForwardSocket::spent(Clock::time_point now) const {
  // Each id drawn counts as one use, whether or not its query was sent.
  return used_ids_.size() >= kMaxUses || now - opened_ >= kMaxAge;
}

ForwardSockets::ForwardSockets(const std::vector<udp::endpoint>& servers, std::size_t max_idle,
                               tarnwick_platform::ReadinessPoller& poller)
    : servers_(servers),
      max_idle_(std::max(max_idle, kMinIdleChoice)),
      poller_(poller),
      idle_(servers.size()) {}

tl::expected<ForwardSocket*, std::error_code> ForwardSockets::borrow(std::size_t server) {
  if (auto* idle = take_idle(server))
    return idle;
  return open(server);
}

void ForwardSockets::give_back(ForwardSocket* socket) {
  auto& idle = idle_[socket->server()];
  if (socket->spent(Clock::now()) || idle.size() >= max_idle_)
    discard(socket);
  else
    idle.push_back(socket);
}

// Closing the descriptor also ends the poller's watch.
void ForwardSockets::discard(ForwardSocket* socket) {
  // This destroys the socket object, so the pointer must already be out of its idle list and is
  // dead afterwards.
  open_.erase(socket->fd());
}

ForwardSocket* ForwardSockets::find(int fd) const {
  auto found = open_.find(fd);
  return found == open_.end() ? nullptr : found->second.get();
}

ForwardSocket* ForwardSockets::take_idle(std::size_t server) {
  auto& idle = idle_[server];
  auto now = Clock::now();
  // Tested again after each spent socket: if one of 16 is closed, 15 remain and the caller opens a
  // new one.
  while (idle.size() >= kMinIdleChoice) {
    std::swap(idle[random_number<std::uint32_t>() % idle.size()], idle.back());
    auto* chosen = idle.back();
    idle.pop_back();
    if (!chosen->spent(now))
      return chosen;
    discard(chosen);
  }
  return nullptr;
}

// Connecting binds the socket to a port the kernel draws at random from its
// ephemeral range (skipping reserved ports), and makes it receive only from
// the server.
tl::expected<ForwardSocket*, std::error_code> ForwardSockets::open(std::size_t server) {
  const auto& to = servers_[server];
  tarnwick_platform::UniqueFd fd(
      ::socket(to.data()->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::connect(fd.get(), to.data(), to.size()) != 0)
    return tl::unexpected(last_error());
  if (auto error = poller_.watch(fd.get(), static_cast<std::uint64_t>(fd.get())))
    return tl::unexpected(error);
  auto socket = std::make_unique<ForwardSocket>(std::move(fd), server, Clock::now());
  auto* borrowed = socket.get();
  // The map may rehash without moving the heap object, so pointers already lent out stay valid.
  open_.emplace(borrowed->fd(), std::move(socket));
  return borrowed;
}

}  // namespace tarnwick_netfilter
