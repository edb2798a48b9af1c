/*
 * Runs two QUIC endpoints against each other over loopback and checks how messages travel as
 * frames on a real stream. Each test gives exchange() a coroutine that writes; exchange() starts
 * the accepting side, then dials and sends, and returns the messages read together with the error
 * text that ended the reading. The reader loops until a read fails, so even an orderly end of the
 * stream shows up as an error text to compare.
 */
#include "proto/frame.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "quic/frame.h"

namespace tarnwick_proto {
namespace {

using namespace std::chrono_literals;
using tarnwick_quic::Result;
using tarnwick_quic::Stream;

// One endpoint on the loopback address with a run time of its own.
struct Peer {
  // With no `alpns` the endpoint can only dial: it refuses every connection attempt made to it.
  explicit Peer(std::vector<std::string> alpns) {
    tarnwick_quic::EndpointOptions options;
    randombytes_buf(options.secret.data(), options.secret.size());
    options.address = "127.0.0.1";
    options.alpns = std::move(alpns);
    endpoint = tarnwick_quic::Endpoint::bind(*runtime, options).value();
  }
  // The endpoint holds a plain reference to the run time and shuts down in its destructor, so it
  // is dropped while the run time is still there.
  ~Peer() { endpoint.reset(); }
  std::shared_ptr<tarnwick_quic::Runtime> runtime = tarnwick_quic::Runtime::start().value();
  std::shared_ptr<tarnwick_quic::Endpoint> endpoint;
};

const std::string kAlpn = "twk/test/1";

using Sender = std::function<asio::awaitable<void>(Stream&)>;

// The wait for acknowledged() matters: when this coroutine returns, the last handle to the
// connection goes and closes it at once, and data still in flight would be lost to the reader.
asio::awaitable<Result<bool>> dial_and_send(std::shared_ptr<tarnwick_quic::Endpoint> client,
                                            std::shared_ptr<tarnwick_quic::Endpoint> server,
                                            Sender send) {
  std::vector<asio::ip::udp::endpoint> addresses{server->local_address()};
  auto conn = co_await client->connect(server->id(), addresses, kAlpn);
  if (!conn)
    co_return tl::unexpected(conn.error());
  auto stream = co_await conn->open_stream();
  if (!stream)
    co_return tl::unexpected(stream.error());
  co_await send(*stream);
  co_await stream->finish();
  co_await stream->acknowledged();
  co_return true;
}

// Writes with `send` on a dialed stream while the acceptor reads messages
// until the stream fails; returns what was read and how reading ended.
class MsgFrames : public ::testing::Test {
 protected:
  struct Received {
    std::vector<Msg> msgs;
    std::string end;
  };

  Received exchange(Sender send) {
    // The endpoint is passed as an argument, not captured: the lambda object is a temporary and is
    // gone while its coroutine still runs.
    auto served = asio::co_spawn(
        asio::make_strand(server.runtime->context()),
        [](std::shared_ptr<tarnwick_quic::Endpoint> endpoint) -> asio::awaitable<Result<Received>> {
          auto conn = co_await endpoint->accept();
          if (!conn)
            co_return tl::unexpected(conn.error());
          auto stream = co_await conn->accept_stream();
          if (!stream)
            co_return tl::unexpected(stream.error());
          Received received;
          for (;;) {
            auto msg = co_await read_msg_frame(*stream);
            if (!msg) {
              received.end = msg.error().text;
              co_return received;
            }
            received.msgs.push_back(std::move(*msg));
          }
        }(server.endpoint),
        asio::use_future);
    auto sent = tarnwick_quic::peer_block_on(
        *client.runtime, dial_and_send(client.endpoint, server.endpoint, std::move(send)));
    EXPECT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(served.wait_for(20s), std::future_status::ready);
    auto received = served.get();
    EXPECT_TRUE(received) << received.error().text;
    return received ? *received : Received{};
  }

  Peer server{{kAlpn}};
  Peer client{{}};
};

TEST_F(MsgFrames, MessagesFollowEachOtherAndTheEndIsAnEarlyEof) {
  const std::vector<Msg> msgs{Msg{Msg::Hello{2, "p", {{"a", 1}}, {3, "ab"}}},
                              Msg{Msg::Events{{"x", "y"}}}, Msg{Msg::Done{}}};
  auto received = exchange([&](Stream& stream) -> asio::awaitable<void> {
    for (const Msg& msg : msgs)
      EXPECT_TRUE(co_await write_msg(stream, msg));
  });
  EXPECT_EQ(received.msgs, msgs);
  EXPECT_EQ(received.end, "early eof");
}

TEST_F(MsgFrames, OversizedMessageWritesNothing) {
  // {"t":"events","blobs":["..."]} is 27 bytes around the blob.
  Msg largest{Msg::Events{{std::string(kMaxMsgBody - 27, 'a')}}};
  // One byte over the limit: 27 + (kMaxMsgBody - 26) = kMaxMsgBody + 1.
  Msg over{Msg::Events{{std::string(kMaxMsgBody - 26, 'a')}}};
  ASSERT_EQ(write_msg_json(largest)->size(), kMaxMsgBody);
  auto received = exchange([&](Stream& stream) -> asio::awaitable<void> {
    // The refused message goes first, so any byte it left on the stream would stand ahead of
    // `largest` and spoil what the reader gets.
    auto refused = co_await write_msg(stream, over);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().text, "message too large");
    }
    EXPECT_TRUE(co_await write_msg(stream, largest));
  });
  ASSERT_EQ(received.msgs.size(), 1u);
  EXPECT_EQ(received.msgs.front(), largest);
}

TEST_F(MsgFrames, EmptyBodyIsAJsonFailureNotAMessage) {
  auto received = exchange([](Stream& stream) -> asio::awaitable<void> {
    // A frame without a body is complete as a frame, so the failure has to come from the JSON
    // reader.
    co_await tarnwick_quic::write_frame(stream, {});
  });
  EXPECT_TRUE(received.msgs.empty());
  EXPECT_NE(received.end, "early eof");
  EXPECT_FALSE(received.end.empty());
}

}  // namespace
}  // namespace tarnwick_proto
