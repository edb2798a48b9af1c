#include "netfilter/forward_sockets.h"

#include <gtest/gtest.h>

#include <set>

namespace tarnwick_netfilter {
namespace {

using asio::ip::udp;
using std::chrono::milliseconds;

// A late answer is told from the current one by its id alone, so no id may
// come twice in a socket's life, and that life is bounded.
TEST(ForwardSocket, IsSpentAfterItsUsesOrItsTimeAndNeverRepeatsAnId) {
  asio::io_context io;
  auto opened = std::chrono::steady_clock::now();
  ForwardSocket used(udp::socket(io, udp::v4()), opened);
  std::set<std::uint16_t> ids;
  for (std::size_t i = 0; i < kMaxUses; ++i) {
    EXPECT_FALSE(used.spent(opened)) << i;
    ids.insert(used.fresh_id());
  }
  EXPECT_EQ(ids.size(), kMaxUses);
  EXPECT_TRUE(used.spent(opened));

  ForwardSocket aged(udp::socket(io, udp::v4()), opened);
  EXPECT_FALSE(aged.spent(opened + kMaxAge - milliseconds(1)));
  EXPECT_TRUE(aged.spent(opened + kMaxAge));
}

}  // namespace
}  // namespace tarnwick_netfilter
