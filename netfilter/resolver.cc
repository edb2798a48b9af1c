#include "netfilter/resolver.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "netfilter/forward.h"

namespace tarnwick_netfilter {
namespace {

using asio::ip::udp;

// Datagrams taken in one go before the listener yields to other tasks.
constexpr int kReceiveBatch = 64;

}  // namespace

struct Resolver::State {
  // What the listeners and the queries share; queries hold it while they run,
  // so it outlives the handle when the run time is torn down.
  struct Shared {
    std::shared_ptr<QueryPolicy> policy;
    std::vector<udp::endpoint> upstream;
    QueryContext context;
    std::atomic<std::size_t> in_flight{0};
    std::mutex log_mutex;
    ResolverLog log;

    Shared(std::shared_ptr<QueryPolicy> p, ResolverSettings& settings, ResolverLog l)
        : policy(std::move(p)),
          upstream(std::move(settings.upstream)),
          context{*policy, upstream, settings.upstream_wait},
          log(std::move(l)) {}

    void report(std::string_view message, std::string_view error) {
      std::lock_guard lock(log_mutex);
      if (log)
        log(message, error);
    }
  };

  asio::io_context io;
  std::shared_ptr<Shared> shared;
  std::vector<std::shared_ptr<udp::socket>> sockets;
  std::vector<udp::endpoint> listening;
  std::vector<std::thread> workers;

  ~State() {
    io.stop();
    for (auto& worker : workers)
      worker.join();
  }
};

namespace {

using Shared = Resolver::State::Shared;

// One counted query; the count drops when the query's frame goes, whether
// it finished or the run time was torn down under it.
struct InFlight {
  std::shared_ptr<Shared> shared;
  explicit InFlight(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  InFlight(InFlight&&) = default;
  InFlight(const InFlight&) = delete;
  ~InFlight() {
    if (shared)
      shared->in_flight.fetch_sub(1);
  }
};

asio::awaitable<void> run_query(InFlight slot, int reply_fd, Bytes datagram, Sender client) {
  co_await serve_query(slot.shared->context, reply_fd, std::move(datagram), client);
}

void start_query(const std::shared_ptr<Shared>& shared, udp::socket& socket, const std::uint8_t* data,
                 std::size_t length, const Sender& client) {
  if (shared->in_flight.fetch_add(1) >= kMaxQueriesInFlight) {
    shared->in_flight.fetch_sub(1);
    return;
  }
  asio::co_spawn(asio::make_strand(socket.get_executor()),
                 run_query(InFlight{shared}, socket.native_handle(), Bytes(data, data + length), client),
                 asio::detached);
}

// Receives until the socket fails; each datagram becomes a query of its own
// and is not waited for. Oversized datagrams are dropped, and the errors an
// ICMP message leaves on a UDP socket do not stop the listener.
asio::awaitable<void> receive_loop(std::shared_ptr<Shared> shared,
                                   std::shared_ptr<udp::socket> socket) {
  std::array<std::uint8_t, kMaxDatagram> buffer{};
  while (true) {
    auto [waited] =
        co_await socket->async_wait(udp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
    if (waited) {
      if (waited != asio::error::operation_aborted)
        shared->report("the local DNS stopped", waited.message());
      co_return;
    }
    for (int i = 0; i < kReceiveBatch; ++i) {
      Sender client;
      client.length = sizeof client.address;
      ssize_t got = ::recvfrom(socket->native_handle(), buffer.data(), buffer.size(),
                               MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&client.address), &client.length);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
          break;
        if (errno == ECONNREFUSED || errno == EINTR)
          continue;
        shared->report("the local DNS stopped", std::system_category().message(errno));
        co_return;
      }
      if (static_cast<std::size_t>(got) <= buffer.size())
        start_query(shared, *socket, buffer.data(), static_cast<std::size_t>(got), client);
    }
  }
}

}  // namespace

Resolver::Resolver(std::unique_ptr<State> state) : state_(std::move(state)) {}

Resolver::~Resolver() = default;

tl::expected<std::unique_ptr<Resolver>, std::string> Resolver::start(
    ResolverSettings settings, std::shared_ptr<QueryPolicy> policy, ResolverLog log) {
  auto state = std::make_unique<State>();
  state->shared = std::make_shared<Shared>(std::move(policy), settings, std::move(log));
  for (const auto& address : settings.listen) {
    auto socket = std::make_shared<udp::socket>(state->io);
    asio::error_code error;
    socket->open(address.protocol(), error);
    if (!error)
      socket->bind(address, error);
    if (error) {
      state->shared->report("could not open port 53", error.message());
      continue;
    }
    state->listening.push_back(socket->local_endpoint(error));
    asio::co_spawn(asio::make_strand(state->io), receive_loop(state->shared, socket),
                   asio::detached);
    state->sockets.push_back(std::move(socket));
  }
  if (state->sockets.empty())
    return tl::unexpected(std::string("no listening address could be bound"));

  unsigned workers = settings.workers ? settings.workers : std::thread::hardware_concurrency();
  try {
    for (unsigned i = 0; i < std::max(workers, 1u); ++i)
      state->workers.emplace_back([&io = state->io] { io.run(); });
  } catch (const std::system_error& e) {
    return tl::unexpected(std::string("no runtime for the local DNS: ") + e.what());
  }
  return std::unique_ptr<Resolver>(new Resolver(std::move(state)));
}

std::vector<asio::ip::udp::endpoint> Resolver::listening() const { return state_->listening; }

}  // namespace tarnwick_netfilter
