#include <gtest/gtest.h>

#include <deque>
#include <mutex>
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

// A protocol with two places, one per source, whose silent connections give
// way to one that has sent its first frame. Each dialer has a loopback
// address of its own, so each is a source apart.
class SilentPlaces : public ::testing::Test {
 protected:
  struct Dialer {
    std::unique_ptr<Peer> peer;
    Connection conn;  // the dialer's side
    Stream stream;    // the one it writes on, once opened
    bool stream_open = false;
    Connection served;  // the server's side, once accepted
  };

  SilentPlaces() {
    auto options = loopback_options();
    options.limits = {{kAlpn, 2, 1, true}};
    options.on_refusal = [this](const Refusal& refusal) {
      std::lock_guard lock(mutex_);
      refusals_.push_back(refusal);
    };
    server_ = std::make_unique<Peer>(options);
  }
  ~SilentPlaces() override {
    dialers_.clear();
    server_.reset();
  }

  // Dials from 127.0.0.<host>, without saying anything.
  Dialer& dial_from(int host) {
    auto peer = std::make_unique<Peer>(loopback_options({}, "127.0.0." + std::to_string(host)));
    auto conn = peer_block_on(*peer->runtime, peer->endpoint->connect(server_->endpoint->id(),
                                                                      server_->addresses(), kAlpn));
    EXPECT_TRUE(conn) << host << ": " << conn.error().text;
    dialers_.push_back(Dialer{std::move(peer), conn.value_or(Connection()), {}, false, {}});
    return dialers_.back();
  }

  // The next connection the server lets in, which must be `dialer`'s.
  void accept(Dialer& dialer) {
    auto served = peer_block_on(*server_->runtime, server_->endpoint->accept());
    ASSERT_TRUE(served) << served.error().text;
    ASSERT_EQ(served->remote_id(), dialer.peer->endpoint->id());
    dialer.served = *served;
  }

  // Both places, taken by silent dialers from 127.0.0.11 and 127.0.0.12,
  // oldest first.
  std::pair<Dialer&, Dialer&> fill_with_silent_ones() {
    Dialer& first = dial_from(11);
    accept(first);
    Dialer& second = dial_from(12);
    accept(second);
    return {first, second};
  }

  // Writes `bytes` on the dialer's stream, opened on the first call.
  void send(Dialer& dialer, Bytes bytes) {
    auto sent = peer_block_on(*dialer.peer->runtime,
                              [](Dialer& dialer, Bytes bytes) -> asio::awaitable<Result<int>> {
                                if (!dialer.stream_open) {
                                  auto stream = co_await dialer.conn.open_stream();
                                  if (!stream)
                                    co_return tl::unexpected(stream.error());
                                  dialer.stream = *stream;
                                  dialer.stream_open = true;
                                }
                                auto written = co_await dialer.stream.write(std::move(bytes));
                                if (!written)
                                  co_return tl::unexpected(written.error());
                                co_return 0;
                              }(dialer, std::move(bytes)));
    ASSERT_TRUE(sent) << sent.error().text;
  }

  // How a side of a connection ended.
  static std::string end_of(Runtime& runtime, Connection conn) {
    return peer_block_on(runtime,
                         [](Connection conn) -> asio::awaitable<Result<std::string>> {
                           co_return co_await conn.closed();
                         }(std::move(conn)))
        .value_or("");
  }

  std::vector<std::string> replaced_sources() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> sources;
    for (const Refusal& refusal : refusals_) {
      EXPECT_EQ(refusal.reason, "silent connection replaced");
      EXPECT_EQ(refusal.held_by, std::vector<std::string>{refusal.source});
      sources.push_back(refusal.source);
    }
    return sources;
  }

  std::unique_ptr<Peer> server_;
  std::deque<Dialer> dialers_;
  std::mutex mutex_;
  std::vector<Refusal> refusals_;
};

const Bytes kWholeFrame{0, 0, 0, 2, 'h', 'i'};

TEST_F(SilentPlaces, AConnectionThatSpeaksTakesThePlaceOfTheOldestSilentOne) {
  auto [first, second] = fill_with_silent_ones();

  Dialer& third = dial_from(13);
  send(third, kWholeFrame);
  accept(third);
  EXPECT_EQ(end_of(*server_->runtime, first.served), "connection refused");

  // The third has spoken, so the fourth takes the second's place.
  Dialer& fourth = dial_from(14);
  send(fourth, kWholeFrame);
  accept(fourth);
  EXPECT_EQ(end_of(*server_->runtime, second.served), "connection refused");
  EXPECT_EQ(replaced_sources(), (std::vector<std::string>{"127.0.0.11", "127.0.0.12"}));
}

TEST_F(SilentPlaces, ASilentConnectionWaitsAndTakesNoPlaceUntilItsFrameIsWhole) {
  auto [first, second] = fill_with_silent_ones();

  // The start of a frame is still silence: the third waits outside.
  Dialer& third = dial_from(13);
  send(third, {0, 0, 0, 2});
  Dialer& fourth = dial_from(14);
  send(fourth, kWholeFrame);
  accept(fourth);
  EXPECT_EQ(replaced_sources(), std::vector<std::string>{"127.0.0.11"});

  send(third, {'h', 'i'});
  accept(third);
  EXPECT_EQ(end_of(*server_->runtime, second.served), "connection refused");
  EXPECT_EQ(replaced_sources(), (std::vector<std::string>{"127.0.0.11", "127.0.0.12"}));
}

TEST_F(SilentPlaces, WithNoSilentOneLeftAConnectionThatSpeaksIsRefused) {
  for (int host : {11, 12}) {
    Dialer& dialer = dial_from(host);
    send(dialer, kWholeFrame);
    accept(dialer);
  }
  Dialer& refused = dial_from(13);
  send(refused, kWholeFrame);
  EXPECT_EQ(end_of(*refused.peer->runtime, refused.conn), "connection refused");
  std::lock_guard lock(mutex_);
  ASSERT_EQ(refusals_.size(), 1u);
  EXPECT_EQ(refusals_[0].source, "127.0.0.13");
  EXPECT_EQ(refusals_[0].reason, "too many connections");
  EXPECT_EQ(refusals_[0].held_by, (std::vector<std::string>{"127.0.0.11", "127.0.0.12"}));
}

}  // namespace
}  // namespace tarnwick_quic
