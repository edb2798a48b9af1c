#include <gtest/gtest.h>

#include <thread>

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

// Passes datagrams from dialers to `server` and drops every answer, so the
// handshakes it carries stall as those of a dialer with a forged address do.
class OneWayRelay {
 public:
  explicit OneWayRelay(asio::ip::udp::endpoint server)
      : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        server_(server) {
    socket_.non_blocking(true);
    thread_ = std::thread([this] { run(); });
  }
  ~OneWayRelay() {
    stop_ = true;
    thread_.join();
  }
  asio::ip::udp::endpoint address() const { return socket_.local_endpoint(); }

 private:
  void run() {
    std::array<std::uint8_t, 65536> buffer;
    while (!stop_) {
      asio::ip::udp::endpoint from;
      asio::error_code ec;
      auto n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      if (from != server_)
        socket_.send_to(asio::buffer(buffer.data(), n), server_, 0, ec);
    }
  }

  asio::io_context io_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(AcceptGate, StalledHandshakesDoNotKeepAnHonestDialerOut) {
  OneWayRelay relay(server.addresses().front());
  std::vector<std::unique_ptr<Peer>> stalled;
  std::vector<std::future<Result<Connection>>> attempts;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<Peer>(loopback_options({})));
    attempts.push_back(testing::start(
        *stalled.back()->runtime,
        stalled.back()->endpoint->connect(server.endpoint->id(), {relay.address()}, kAlpn)));
  }
  // Let every stalled dialer's first flight reach the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto honest = dial();
  ASSERT_TRUE(honest) << honest.error().text;
  auto served = peer_block_on(*server.runtime, server.endpoint->accept());
  ASSERT_TRUE(served) << served.error().text;
  EXPECT_EQ(served->remote_id(), client.endpoint->id());
  for (auto& attempt : attempts) {
    auto result = attempt.get();
    EXPECT_FALSE(result);
  }
}

}  // namespace
}  // namespace tarnwick_quic
