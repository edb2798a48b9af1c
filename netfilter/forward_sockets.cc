#include "netfilter/forward_sockets.h"

#include <algorithm>
#include <array>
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
  if (taken + sizeof(Number) > block.size()) {
    tarnwick_core::crypto::random_bytes(block);
    taken = 0;
  }
  Number number;
  std::memcpy(&number, block.data() + taken, sizeof number);
  taken += sizeof number;
  return number;
}

}  // namespace

ForwardSocket::ForwardSocket(udp::socket socket, Clock::time_point opened)
    : socket_(std::move(socket)), opened_(opened) {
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
  return used_ids_.size() >= kMaxUses || now - opened_ >= kMaxAge;
}

ForwardSockets::ForwardSockets(asio::io_context::executor_type executor,
                               const std::vector<udp::endpoint>& servers)
    : executor_(executor), servers_(servers), idle_(servers.size()) {}

tl::expected<std::unique_ptr<ForwardSocket>, std::error_code> ForwardSockets::borrow(
    std::size_t server) {
  if (auto idle = take_idle(server))
    return idle;
  return open(server);
}

void ForwardSockets::give_back(std::size_t server, std::unique_ptr<ForwardSocket> socket) {
  if (socket->spent(Clock::now()))
    return;
  std::lock_guard lock(mutex_);
  if (idle_[server].size() < kMaxIdle)
    idle_[server].push_back(std::move(socket));
}

// Spent sockets drawn on the way are closed after the lock is released:
// closing is a system call that other borrowers need not wait for.
std::unique_ptr<ForwardSocket> ForwardSockets::take_idle(std::size_t server) {
  std::vector<std::unique_ptr<ForwardSocket>> spent;
  std::lock_guard lock(mutex_);
  auto& idle = idle_[server];
  auto now = Clock::now();
  while (idle.size() >= kMinIdleChoice) {
    std::swap(idle[random_number<std::uint32_t>() % idle.size()], idle.back());
    auto chosen = std::move(idle.back());
    idle.pop_back();
    if (!chosen->spent(now))
      return chosen;
    spent.push_back(std::move(chosen));
  }
  return nullptr;
}

// Connecting binds the socket to a port the kernel draws at random from its
// ephemeral range (skipping reserved ports), and makes it receive only from
// the server.
tl::expected<std::unique_ptr<ForwardSocket>, std::error_code> ForwardSockets::open(
    std::size_t server) {
  udp::socket socket(executor_);
  asio::error_code error;
  socket.open(servers_[server].protocol(), error);
  if (!error)
    socket.connect(servers_[server], error);
  if (error)
    return tl::unexpected(error);
  return std::make_unique<ForwardSocket>(std::move(socket), Clock::now());
}

}  // namespace tarnwick_netfilter
