// Loopback figures of the peer transport: handshakes per second (connect, one
// small frame each way, close) and bulk throughput of 1 MiB frames on one
// connection, each beside the same traffic over a plain TCP socket.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <thread>

#include "quic/frame.h"

namespace tarnwick_quic {
namespace {

const std::string kAlpn = "twk/bench/1";
constexpr std::size_t kBulkFrame = 1 << 20;
constexpr int kFramesPerRound = 16;
const Bytes kSmall{'p', 'i', 'n', 'g'};

SecretKey random_secret() {
  SecretKey secret;
  randombytes_buf(secret.data(), secret.size());
  return secret;
}

// Answers every small frame with the same frame and swallows large ones,
// until the peer goes away.
asio::awaitable<void> serve(Connection conn) {
  auto stream = co_await conn.accept_stream();
  if (!stream)
    co_return;
  for (;;) {
    auto body = co_await read_frame(*stream);
    if (!body)
      co_return;
    if (body->size() < kBulkFrame && !co_await write_frame(*stream, *body))
      co_return;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Endpoint> endpoint, Runtime* runtime) {
  for (;;) {
    auto conn = co_await endpoint->accept();
    if (!conn)
      co_return;
    runtime->spawn(serve(*conn));
  }
}

struct QuicPeers {
  QuicPeers() {
    if (sodium_init() < 0)
      std::abort();
    EndpointOptions server_options;
    server_options.secret = random_secret();
    server_options.address = "127.0.0.1";
    server_options.alpns = {kAlpn};
    server_endpoint = *Endpoint::bind(server_runtime, server_options);
    EndpointOptions client_options;
    client_options.secret = random_secret();
    client_options.address = "127.0.0.1";
    client = *Endpoint::bind(client_runtime, client_options);
    server_runtime.spawn(accept_loop(server_endpoint, &server_runtime));
  }
  ~QuicPeers() {
    client.reset();
    server_endpoint.reset();
  }
  asio::awaitable<Result<Connection>> connect() {
    std::vector<asio::ip::udp::endpoint> addresses{server_endpoint->local_address()};
    co_return co_await client->connect(server_endpoint->id(), addresses, kAlpn);
  }

  Runtime server_runtime;
  Runtime client_runtime;
  std::shared_ptr<Endpoint> server_endpoint;
  std::shared_ptr<Endpoint> client;
};

asio::awaitable<Result<void>> ping(Stream& stream) {
  auto written = co_await write_frame(stream, kSmall);
  if (!written)
    co_return written;
  auto answer = co_await read_frame(stream);
  if (!answer)
    co_return tl::unexpected(answer.error());
  co_return Result<void>();
}

asio::awaitable<Result<void>> connect_ping_close(QuicPeers* peers) {
  auto conn = co_await peers->connect();
  if (!conn)
    co_return tl::unexpected(conn.error());
  auto stream = co_await conn->open_stream();
  if (!stream)
    co_return tl::unexpected(stream.error());
  auto answered = co_await ping(*stream);
  conn->close(0, "");
  co_return answered;
}

void BM_QuicConnectPingClose(benchmark::State& state) {
  QuicPeers peers;
  for (auto _ : state) {
    auto done = peer_block_on(peers.client_runtime, connect_ping_close(&peers));
    if (!done) {
      state.SkipWithError(done.error().text.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuicConnectPingClose)->UseRealTime()->Unit(benchmark::kMicrosecond);

asio::awaitable<Result<Stream>> open_bulk_stream(QuicPeers* peers, Connection* conn) {
  auto connected = co_await peers->connect();
  if (!connected)
    co_return tl::unexpected(connected.error());
  *conn = *connected;
  co_return co_await conn->open_stream();
}

// One round: a burst of large frames, then a ping that returns once the
// acceptor has read them all.
asio::awaitable<Result<void>> bulk_round(Stream* stream, const Bytes* frame) {
  for (int i = 0; i < kFramesPerRound; ++i) {
    auto written = co_await write_frame(*stream, *frame);
    if (!written)
      co_return written;
  }
  co_return co_await ping(*stream);
}

void BM_QuicBulk1MiBFrames(benchmark::State& state) {
  QuicPeers peers;
  Connection conn;
  auto stream = peer_block_on(peers.client_runtime, open_bulk_stream(&peers, &conn));
  if (!stream) {
    state.SkipWithError(stream.error().text.c_str());
    return;
  }
  Bytes frame(kBulkFrame, 0x5a);
  for (auto _ : state) {
    auto done = peer_block_on(peers.client_runtime, bulk_round(&*stream, &frame));
    if (!done) {
      state.SkipWithError(done.error().text.c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFramesPerRound * (kBulkFrame + 4));
  conn = Connection();
}
BENCHMARK(BM_QuicBulk1MiBFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- The same traffic over plain TCP ----

using asio::ip::tcp;

bool tcp_write_frame(tcp::socket& socket, const Bytes& body) {
  std::array<std::uint8_t, 4> header{
      static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
      static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(body)};
  asio::error_code ec;
  asio::write(socket, buffers, ec);
  return !ec;
}

bool tcp_read_frame(tcp::socket& socket, Bytes& body) {
  std::array<std::uint8_t, 4> header;
  asio::error_code ec;
  asio::read(socket, asio::buffer(header), ec);
  if (ec)
    return false;
  std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                     (std::size_t{header[2]} << 8) | header[3];
  if (size > kMaxFrameBody)
    return false;
  body.resize(size);
  asio::read(socket, asio::buffer(body), ec);
  return !ec;
}

// A TCP acceptor that serves one connection at a time like serve() above.
class TcpServer {
 public:
  TcpServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { run(); });
  }
  ~TcpServer() {
    stopping_ = true;
    {
      tcp::socket wake(io_);
      asio::error_code ec;
      wake.connect(address(), ec);
    }
    thread_.join();
  }
  tcp::endpoint address() const { return acceptor_.local_endpoint(); }

 private:
  void run() {
    while (!stopping_) {
      tcp::socket socket(io_);
      asio::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec)
        return;
      socket.set_option(tcp::no_delay(true));
      Bytes body;
      while (tcp_read_frame(socket, body)) {
        if (body.size() < kBulkFrame && !tcp_write_frame(socket, body))
          break;
      }
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

bool tcp_ping(tcp::socket& socket) {
  Bytes answer;
  return tcp_write_frame(socket, kSmall) && tcp_read_frame(socket, answer);
}

void BM_TcpConnectPingClose(benchmark::State& state) {
  TcpServer server;
  asio::io_context io;
  for (auto _ : state) {
    tcp::socket socket(io);
    socket.connect(server.address());
    socket.set_option(tcp::no_delay(true));
    if (!tcp_ping(socket)) {
      state.SkipWithError("tcp ping failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TcpConnectPingClose)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TcpBulk1MiBFrames(benchmark::State& state) {
  TcpServer server;
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(server.address());
  socket.set_option(tcp::no_delay(true));
  Bytes frame(kBulkFrame, 0x5a);
  for (auto _ : state) {
    bool ok = true;
    for (int i = 0; i < kFramesPerRound && ok; ++i)
      ok = tcp_write_frame(socket, frame);
    if (!ok || !tcp_ping(socket)) {
      state.SkipWithError("tcp transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFramesPerRound * (kBulkFrame + 4));
}
BENCHMARK(BM_TcpBulk1MiBFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick_quic

BENCHMARK_MAIN();
