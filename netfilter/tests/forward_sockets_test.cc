#include "netfilter/forward_sockets.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <set>

namespace tarnwick_netfilter {
namespace {

using std::chrono::milliseconds;
using tarnwick_platform::UniqueFd;

UniqueFd udp_socket() {
  return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

// A late answer is told from the current one by its id alone, so no id may
// come twice in a socket's life, and that life is bounded.
TEST(ForwardSocket, IsSpentAfterItsUsesOrItsTimeAndNeverRepeatsAnId) {
  auto opened = std::chrono::steady_clock::now();
  ForwardSocket used(udp_socket(), 0, opened);
  std::set<std::uint16_t> ids;
  for (std::size_t i = 0; i < kMaxUses; ++i) {
    EXPECT_FALSE(used.spent(opened)) << i;
    ids.insert(used.fresh_id());
  }
  EXPECT_EQ(ids.size(), kMaxUses);
  EXPECT_TRUE(used.spent(opened));

  ForwardSocket aged(udp_socket(), 0, opened);
  EXPECT_FALSE(aged.spent(opened + kMaxAge - milliseconds(1)));
  EXPECT_TRUE(aged.spent(opened + kMaxAge));
}

// Reused only from among enough idle sockets to keep the port unpredictable,
// and never more kept idle than the bound, so the descriptors stay bounded.
TEST(ForwardSockets, ReusesOnlyFromEnoughIdleSocketsAndKeepsNoMoreThanItsBound) {
  auto poller = tarnwick_platform::ReadinessPoller::create();
  ASSERT_TRUE(poller);
  std::vector<asio::ip::udp::endpoint> servers = {{asio::ip::make_address("127.0.0.1"), 53}};
  ForwardSockets sockets(servers, kMinIdleChoice, **poller);

  std::vector<ForwardSocket*> borrowed;
  std::set<int> descriptors;
  for (std::size_t i = 0; i <= kMinIdleChoice; ++i) {
    auto socket = sockets.borrow(0);
    ASSERT_TRUE(socket) << socket.error().message();
    borrowed.push_back(*socket);
    descriptors.insert((*socket)->fd());
  }
  // Fewer than the choice idle at every borrow: each one was new.
  EXPECT_EQ(descriptors.size(), kMinIdleChoice + 1);
  for (auto* socket : borrowed)
    sockets.give_back(socket);
  std::size_t still_open = 0;
  for (int fd : descriptors)
    still_open += sockets.find(fd) != nullptr;
  EXPECT_EQ(still_open, kMinIdleChoice);

  auto again = sockets.borrow(0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(descriptors.count((*again)->fd()));
  // One fewer idle than the choice now: the next one is new.
  auto fresh = sockets.borrow(0);
  ASSERT_TRUE(fresh);
  EXPECT_NE((*fresh)->fd(), (*again)->fd());
  EXPECT_EQ(sockets.find((*again)->fd()), *again);
}

}  // namespace
}  // namespace tarnwick_netfilter
