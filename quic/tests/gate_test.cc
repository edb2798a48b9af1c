#include <gtest/gtest.h>

#include "quic/tests/loopback.h"

namespace tarnwick_quic {
namespace {

using testing::kAlpn;
using testing::loopback_options;
using testing::Peer;

class AcceptGate : public ::testing::Test {
 protected:
  Result<Connection> dial() {
    return peer_block_on(*client.runtime, client.endpoint->connect(server.endpoint->id(),
                                                                   server.addresses(), kAlpn));
  }

  Peer server{loopback_options()};
  Peer client{loopback_options({})};
  // Released before the peers: handles held outside the run time's tasks.
  std::vector<Connection> dialed;
};

TEST_F(AcceptGate, NinthConnectionIsRefusedUntilASlotFrees) {
  for (int i = 0; i < 8; ++i) {
    auto conn = dial();
    ASSERT_TRUE(conn) << i << ": " << conn.error().text;
    dialed.push_back(*conn);
  }
  auto ninth = dial();
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().text, "connection refused");

  // Serving one of the eight to its end frees its slot.
  auto served = peer_block_on(*server.runtime, server.endpoint->accept());
  ASSERT_TRUE(served) << served.error().text;
  served = Connection();
  auto next = dial();
  ASSERT_TRUE(next) << next.error().text;
}

}  // namespace
}  // namespace tarnwick_quic
