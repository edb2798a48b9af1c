// Loopback figures of the peer transport: handshakes per second (connect, one
// small frame each way, close) and bulk throughput of 1 MiB frames on one
// connection, each beside the same traffic over TLS 1.3 on TCP (GnuTLS, an
// Ed25519 certificate the client pins, as the transport pins peer keys) and
// over a plain TCP socket. TLS on TCP is the fair comparison: the same
// handshake and encryption on the kernel's transport; plain TCP is the floor.
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <thread>

#include "bench/floor_reporter.h"
#include "quic/frame.h"

namespace tarnwick_quic {
namespace {

// Runs the same two exchanges over three transports and hands the pairs of results to a reporter
// that sets QUIC beside the other two. Each server echoes a frame shorter than kBulkFrame and
// swallows the rest, so one small ping serves both as the whole payload of a connect test and as
// the end marker of a bulk round. The QUIC side runs as coroutines on two runtimes, while the TCP
// and TLS sides use blocking sockets against one server thread. In every benchmark the server is
// set up before its clients and outlives them.
const std::string kAlpn = "twk/bench/1";
// Also the line between echo and silence: a body of exactly 1,048,576 bytes gets no answer, one
// byte less would be sent back. It must not exceed kMaxFrameBody, or the TCP and TLS readers
// refuse the frame.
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

// Every connection gets its own serve() coroutine, so a new client need not wait for an earlier
// one to leave. The endpoint is taken by value, which keeps it alive across the suspensions; the
// runtime is a bare pointer and has to outlive the loop.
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
    // Has to come before random_secret() draws bytes. A later QuicPeers in the same process gets
    // 1, meaning already initialized, so only a negative result is a failure.
    if (sodium_init() < 0)
      std::abort();
    EndpointOptions server_options;
    server_options.secret = random_secret();
    server_options.address = "127.0.0.1";
    // Only the accepting side lists the protocol here; the client names the same kAlpn on each
    // connect().
    server_options.alpns = {kAlpn};
    server_endpoint = *Endpoint::bind(server_runtime, server_options);
    EndpointOptions client_options;
    client_options.secret = random_secret();
    client_options.address = "127.0.0.1";
    client = *Endpoint::bind(client_runtime, client_options);
    server_runtime.spawn(accept_loop(server_endpoint, &server_runtime));
  }
  // The client's reference goes first, then the server's, both while the runtimes still exist: the
  // owners are declared above the endpoints and are therefore destroyed after them.
  ~QuicPeers() {
    client.reset();
    server_endpoint.reset();
  }
  asio::awaitable<Result<Connection>> connect() {
    // The options name no port, so the one actually bound is read back from the endpoint.
    std::vector<asio::ip::udp::endpoint> addresses{server_endpoint->local_address()};
    co_return co_await client->connect(server_endpoint->id(), addresses, kAlpn);
  }

  // Each owner must stay above its reference, because members are initialized in declaration order
  // and the reference binds to what the owner points at.
  std::shared_ptr<Runtime> server_owner = Runtime::start().value();
  Runtime& server_runtime = *server_owner;
  std::shared_ptr<Runtime> client_owner = Runtime::start().value();
  Runtime& client_runtime = *client_owner;
  std::shared_ptr<Endpoint> server_endpoint;
  std::shared_ptr<Endpoint> client;
};

// Large frames get no answer, so the next frame to arrive on the stream is the echo of this one.
// Its content is not compared, only its arrival counts.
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
  // Closes before the ping's result is handed back, so a failed ping ends the connection too.
  conn->close(0, "");
  co_return answered;
}

void BM_QuicConnectPingClose(benchmark::State& state) {
  QuicPeers peers;
  for (auto _ : state) {
    // The coroutine holds a raw pointer to peers, which stays valid because this frame waits here
    // for the result.
    auto done = peer_block_on(peers.client_runtime, connect_ping_close(&peers));
    if (!done) {
      state.SkipWithError(done.error().text.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time, since the calling thread spends much of a round trip waiting and its own CPU time
// would leave that out. It also adds the "/real_time" suffix to the name, which main() relies on.
BENCHMARK(BM_QuicConnectPingClose)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Hands the connection out through `conn` so that the caller can hold it for all rounds; the local
// `connected` is gone once the coroutine ends.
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
  // A write may finish while bytes are still on their way. Without this wait a round would time
  // handing 16 MiB to the transport, not delivering it.
  co_return co_await ping(*stream);
}

void BM_QuicBulk1MiBFrames(benchmark::State& state) {
  QuicPeers peers;
  Connection conn;
  // Connecting happens before the loop, so the handshake stays out of the throughput figure.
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
  // Counts the 4-byte length before each body: 16 * (1,048,576 + 4) = 16,777,280 bytes per round.
  // The closing ping is left out, here as in the TCP and TLS versions, so the rates compare alike.
  state.SetBytesProcessed(state.iterations() * kFramesPerRound * (kBulkFrame + 4));
  conn = Connection();
}
BENCHMARK(BM_QuicBulk1MiBFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- The same traffic over plain TCP ----

using asio::ip::tcp;

// The length goes first, high byte first: 1 MiB, 0x00100000, is sent as 00 10 00 00. Header and
// body are passed as one gathered write, since with no_delay set a separate header could leave as
// a packet of its own. A body of 4 GiB or more would not fit the length.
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
  // Widened before shifting: a header byte of 0x80 or more, promoted to a 32-bit int, would
  // overflow when shifted by 24.
  std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                     (std::size_t{header[2]} << 8) | header[3];
  // Checked before the resize, so a bad length cannot demand up to 4 GiB. The body is then still
  // unread, so after a false result the connection is of no further use.
  if (size > kMaxFrameBody)
    return false;
  body.resize(size);
  asio::read(socket, asio::buffer(body), ec);
  return !ec;
}

// A TCP acceptor on loopback that serves one connection at a time with
// `serve`, until it is destroyed.
class LoopbackTcpServer {
 public:
  explicit LoopbackTcpServer(std::function<void(tcp::socket&)> serve)
      : serve_(std::move(serve)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Started in the body, when all members exist, because run() uses them at once. Port 0 lets
    // the system choose, and address() tells clients which port it was.
    thread_ = std::thread([this] { run(); });
  }
  // The flag is set first, then a throwaway connection wakes the blocking accept so that run()
  // sees it; without that the join could wait forever. The join also waits for a connection still
  // being served, so clients must have closed theirs by now.
  ~LoopbackTcpServer() {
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
      // Checked again after accept, as the connection may be the destructor's wake-up call and not
      // a client.
      if (ec || stopping_)
        return;
      // Otherwise Nagle's algorithm may hold back a small frame while earlier data is
      // unacknowledged, and the ping would time that delay.
      socket.set_option(tcp::no_delay(true));
      serve_(socket);
    }
  }

  std::function<void(tcp::socket&)> serve_;
  // Must stay above acceptor_, which is constructed on it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Serves plain TCP like serve() above.
class TcpServer : public LoopbackTcpServer {
 public:
  TcpServer()
      : LoopbackTcpServer([](tcp::socket& socket) {
          Bytes body;
          while (tcp_read_frame(socket, body)) {
            if (body.size() < kBulkFrame && !tcp_write_frame(socket, body))
              break;
          }
        }) {}
};

bool tcp_ping(tcp::socket& socket) {
  Bytes answer;
  return tcp_write_frame(socket, kSmall) && tcp_read_frame(socket, answer);
}

void BM_TcpConnectPingClose(benchmark::State& state) {
  TcpServer server;
  asio::io_context io;
  for (auto _ : state) {
    // Lives for one iteration: its destructor closes the connection, which ends the server's read
    // loop and frees its single thread for the next accept.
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
  // Declared after the server so that it closes first; the server's destructor would otherwise
  // wait for a connection that is still open.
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

// ---- The same traffic over TLS 1.3 on TCP (GnuTLS) ----

constexpr const char* kTls13Only = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

// A self-signed Ed25519 certificate for the server, and credentials for
// both sides; the client compares the server's certificate with this one.
class TlsIdentity {
 public:
  TlsIdentity() {
    gnutls_x509_privkey_init(&key_);
    gnutls_x509_crt_init(&cert_);
    const time_t now = time(nullptr);
    const unsigned char serial = 1;
    // The steps run left to right and the first failure aborts. Their order matters: the key must
    // be in the certificate before signing, and the DER export has to follow the signature,
    // because is_peer_of() compares those final bytes. Passing cert_ as its own issuer makes it
    // self-signed.
    if (gnutls_x509_privkey_generate(key_, GNUTLS_PK_EDDSA_ED25519, 256, 0) < 0 ||
        gnutls_x509_crt_set_version(cert_, 3) < 0 ||
        gnutls_x509_crt_set_serial(cert_, &serial, 1) < 0 ||
        gnutls_x509_crt_set_activation_time(cert_, now - 60) < 0 ||
        gnutls_x509_crt_set_expiration_time(cert_, now + 86400) < 0 ||
        gnutls_x509_crt_set_dn(cert_, "CN=twk-bench", nullptr) < 0 ||
        gnutls_x509_crt_set_key(cert_, key_) < 0 ||
        gnutls_x509_crt_sign2(cert_, cert_, key_, GNUTLS_DIG_SHA512, 0) < 0 ||
        gnutls_x509_crt_export2(cert_, GNUTLS_X509_FMT_DER, &der_) < 0 ||
        gnutls_certificate_allocate_credentials(&server_) < 0 ||
        gnutls_certificate_set_x509_key(server_, &cert_, 1, key_) < 0 ||
        gnutls_certificate_allocate_credentials(&client_) < 0)
      std::abort();
  }
  ~TlsIdentity() {
    gnutls_certificate_free_credentials(client_);
    gnutls_certificate_free_credentials(server_);
    gnutls_free(der_.data);
    gnutls_x509_crt_deinit(cert_);
    gnutls_x509_privkey_deinit(key_);
  }

  // GnuTLS sessions keep a pointer to the credentials, not a copy, so this object must outlive
  // every session made with them.
  gnutls_certificate_credentials_t server() const { return server_; }
  gnutls_certificate_credentials_t client() const { return client_; }
  // Whether the session's peer presented exactly this certificate.
  bool is_peer_of(gnutls_session_t session) const {
    unsigned int count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    // The first entry is the peer's own certificate. The count is tested first because without a
    // certificate there is no chain to read, and equal sizes keep memcmp within both buffers.
    return count > 0 && chain[0].size == der_.size &&
           std::memcmp(chain[0].data, der_.data, der_.size) == 0;
  }

 private:
  gnutls_x509_privkey_t key_ = nullptr;
  gnutls_x509_crt_t cert_ = nullptr;
  gnutls_datum_t der_{};
  gnutls_certificate_credentials_t server_ = nullptr;
  gnutls_certificate_credentials_t client_ = nullptr;
};

// One TLS 1.3 session on a connected socket, ended and freed with the object.
class TlsSession {
 public:
  // Borrows the descriptor without closing it. The socket has to stay open until this object is
  // destroyed, since the destructor may still send on it.
  TlsSession(int fd, unsigned int side, gnutls_certificate_credentials_t credentials) {
    if (gnutls_init(&session_, side) < 0 ||
        gnutls_priority_set_direct(session_, kTls13Only, nullptr) < 0 ||
        gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials) < 0)
      std::abort();
    if (side == GNUTLS_SERVER)
      gnutls_certificate_server_set_request(session_, GNUTLS_CERT_IGNORE);
    gnutls_transport_set_int(session_, fd);
  }
  ~TlsSession() {
    // The closing alert makes sense only after a completed handshake. GNUTLS_SHUT_WR sends it
    // without waiting for the peer's own, so neither side blocks on the other here.
    if (established_)
      gnutls_bye(session_, GNUTLS_SHUT_WR);
    gnutls_deinit(session_);
  }
  // A copy would free the same session_ a second time.
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  bool handshake() {
    int rc;
    do {
      // A negative code need not be the end: an interrupted call, for one, is not fatal and the
      // handshake goes on from where it stood.
      rc = gnutls_handshake(session_);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    established_ = rc >= 0;
    return established_;
  }
  gnutls_session_t get() const { return session_; }

  bool write_all(const std::uint8_t* data, std::size_t size) {
    // The cast only fits the pointer type all_of() shares with receiving; gnutls_record_send does
    // not write through it.
    return all_of(gnutls_record_send, const_cast<std::uint8_t*>(data), size);
  }
  bool read_all(std::uint8_t* data, std::size_t size) {
    return all_of(gnutls_record_recv, data, size);
  }

  bool write_frame(const Bytes& body) {
    const std::array<std::uint8_t, 4> header{
        static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
        static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    // Corking gathers header and body, so the 4 header bytes do not become a record of their own.
    // A TLS record carries at most 16,384 bytes, so a bulk frame of 1,048,580 needs at least 65.
    // Nothing is complete until the uncork, which with GNUTLS_RECORD_WAIT returns after all is
    // sent or an error occurs.
    gnutls_record_cork(session_);
    const bool queued =
        write_all(header.data(), header.size()) && write_all(body.data(), body.size());
    return queued && gnutls_record_uncork(session_, GNUTLS_RECORD_WAIT) >= 0;
  }
  bool read_frame(Bytes& body) {
    std::array<std::uint8_t, 4> header;
    if (!read_all(header.data(), header.size()))
      return false;
    const std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | header[3];
    if (size > kMaxFrameBody)
      return false;
    body.resize(size);
    return read_all(body.data(), size);
  }
  bool ping() {
    Bytes answer;
    return write_frame(kSmall) && read_frame(answer);
  }

 private:
  // Sends or receives `size` bytes in as many records as it takes.
  template <class Transfer>
  bool all_of(Transfer transfer, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      // One receive yields at most one record's data, so a 1 MiB body takes at least 64 passes.
      const ssize_t n = transfer(session_, data, size);
      // Retries with data and size unchanged, as GnuTLS expects after an interrupted call.
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
        continue;
      // Zero on receiving means the peer closed, which counts as failure because bytes are still
      // owed. A request for zero bytes never gets here and succeeds.
      if (n <= 0)
        return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  gnutls_session_t session_ = nullptr;
  bool established_ = false;
};

// Serves TLS 1.3 over TCP like serve() above.
class TlsServer : public LoopbackTcpServer {
 public:
  // Holds the identity by reference, so it must outlive the server. Each connection gets a fresh
  // session, destroyed before run() closes the socket; a failed handshake ends only that
  // connection.
  explicit TlsServer(const TlsIdentity& identity)
      : LoopbackTcpServer([&identity](tcp::socket& socket) {
          TlsSession session(socket.native_handle(), GNUTLS_SERVER, identity.server());
          if (!session.handshake())
            return;
          Bytes body;
          while (session.read_frame(body)) {
            if (body.size() < kBulkFrame && !session.write_frame(body))
              break;
          }
        }) {}
};

// A client connection with its TLS session, the server's certificate checked.
struct TlsClient {
  TlsClient(asio::io_context& io, const TlsServer& server, const TlsIdentity& identity)
      : socket(io) {
    socket.connect(server.address());
    socket.set_option(tcp::no_delay(true));
    session.emplace(socket.native_handle(), GNUTLS_CLIENT, identity.client());
    // The handshake alone does not judge the certificate, so the comparison is what ties the
    // session to this server. `ready` stays false if either fails, and callers must test it before
    // use.
    ready = session->handshake() && identity.is_peer_of(session->get());
  }

  // Must stay above `session`: members are destroyed in reverse, so the closing alert is sent
  // while the socket is still open.
  tcp::socket socket;
  std::optional<TlsSession> session;
  bool ready = false;
};

void BM_TlsTcpConnectPingClose(benchmark::State& state) {
  // Made once outside the loop, so generating the key is not timed, and declared before the server
  // that refers to it.
  const TlsIdentity identity;
  TlsServer server(identity);
  asio::io_context io;
  for (auto _ : state) {
    // No session data is carried over from an earlier client, so each iteration pays for a full
    // handshake.
    TlsClient client(io, server, identity);
    if (!client.ready || !client.session->ping()) {
      state.SkipWithError("tls ping failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsTcpConnectPingClose)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TlsTcpBulk1MiBFrames(benchmark::State& state) {
  const TlsIdentity identity;
  TlsServer server(identity);
  asio::io_context io;
  TlsClient client(io, server, identity);
  if (!client.ready) {
    state.SkipWithError("tls handshake failed");
    return;
  }
  Bytes frame(kBulkFrame, 0x5a);
  for (auto _ : state) {
    bool ok = true;
    for (int i = 0; i < kFramesPerRound && ok; ++i)
      ok = client.session->write_frame(frame);
    // After a failed write the ping is skipped, as the stream may have stopped in the middle of a
    // frame.
    if (!ok || !client.session->ping()) {
      state.SkipWithError("tls transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFramesPerRound * (kBulkFrame + 4));
}
BENCHMARK(BM_TlsTcpBulk1MiBFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick_quic

int main(int argc, char** argv) {
  using tarnwick_bench::Compare;
  // The rows find benchmarks by their registered names, so renaming one or dropping its
  // UseRealTime() means changing the row as well. The connect pairs are compared by time, the bulk
  // pairs by rate.
  return tarnwick_bench::run_with_floors(
      argc, argv,
      {{"BM_QuicConnectPingClose/real_time", "BM_TlsTcpConnectPingClose/real_time",
        "QUIC handshake and ping beside TLS 1.3 on TCP", Compare::kTime},
       {"BM_QuicConnectPingClose/real_time", "BM_TcpConnectPingClose/real_time",
        "QUIC handshake and ping beside plain TCP", Compare::kTime},
       {"BM_QuicBulk1MiBFrames/real_time", "BM_TlsTcpBulk1MiBFrames/real_time",
        "QUIC 1 MiB frames beside TLS 1.3 on TCP", Compare::kRate},
       {"BM_QuicBulk1MiBFrames/real_time", "BM_TcpBulk1MiBFrames/real_time",
        "QUIC 1 MiB frames beside plain TCP", Compare::kRate}});
}
