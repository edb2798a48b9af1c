#include "netfilter/resolver.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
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

// The run time is two I/O contexts: one thread receives on every listening
// socket and does nothing else, so that no query, however long its policy
// waits (for the core's lock), keeps datagrams from being taken in; the
// workers run the queries, each on a strand of its own, so that a query's
// operations never run on two threads at once while a worker held up in
// one query's policy leaves every other query to the rest.
struct Resolver::State {
  // What the listeners and the queries share; queries hold it while they run,
  // so it outlives the handle when the run time is torn down.
  struct Shared {
    std::shared_ptr<QueryPolicy> policy;
    std::vector<udp::endpoint> upstream;
    asio::io_context::executor_type queries;
    ForwardSockets sockets;
    QueryContext context;
    std::atomic<std::size_t> in_flight{0};
    std::atomic<std::size_t> listeners{0};
    std::mutex log_mutex;
    ResolverLog log;

    Shared(std::shared_ptr<QueryPolicy> p, ResolverSettings& settings, ResolverLog l,
           asio::io_context::executor_type q)
        : policy(std::move(p)),
          upstream(std::move(settings.upstream)),
          queries(q),
          sockets(queries, upstream),
          context{*policy, upstream, settings.upstream_wait, sockets},
          log(std::move(l)) {}

    void report(std::string_view message, std::string_view error) {
      std::lock_guard lock(log_mutex);
      if (log)
        log(message, error);
    }
  };

  // The queries' context goes last: the forwarding sockets in `shared` are
  // its objects, and the receive loops may hold `shared` until theirs goes.
  asio::io_context queries;
  asio::io_context receiving{1};
  // Keep run() going while there is nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> receiving_idle{
      receiving.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> queries_idle{queries.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<Shared> shared;
  std::vector<std::shared_ptr<udp::socket>> sockets;
  std::vector<udp::endpoint> listening;

  explicit State(unsigned workers) : queries(static_cast<int>(workers)) {}

  ~State() {
    receiving.stop();
    queries.stop();
    for (auto& thread : threads) {
      if (thread.joinable())
        thread.join();
    }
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

void start_query(const std::shared_ptr<Shared>& shared, int reply_fd, const std::uint8_t* data,
                 std::size_t length, const Sender& client) {
  if (shared->in_flight.fetch_add(1) >= kMaxQueriesInFlight) {
    shared->in_flight.fetch_sub(1);
    return;
  }
  asio::co_spawn(asio::make_strand(shared->queries),
                 run_query(InFlight(shared), reply_fd, Bytes(data, data + length), client),
                 asio::detached);
}
// Receives until the socket fails; each datagram becomes a query of its own
// and is not waited for. Oversized datagrams are dropped, and the errors an
// ICMP message leaves on a UDP socket do not stop the listener.
asio::awaitable<void> receive_loop(std::shared_ptr<Shared> shared,
                                   std::shared_ptr<udp::socket> socket) {
  // Counted up when the loop was spawned.
  std::shared_ptr<void> stopped(nullptr, [&](void*) { shared->listeners.fetch_sub(1); });
  std::array<std::uint8_t, kMaxDatagram> buffer{};
  while (true) {
    auto [waited] = co_await socket->async_wait(udp::socket::wait_read,
                                                asio::experimental::as_tuple(asio::use_awaitable));
    if (waited) {
      if (waited != asio::error::operation_aborted)
        shared->report("the local DNS stopped", waited.message());
      co_return;
    }
    for (int i = 0; i < kReceiveBatch; ++i) {
      Sender client;
      client.length = sizeof client.address;
      // MSG_TRUNC makes the kernel report a longer datagram's real length.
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
        start_query(shared, socket->native_handle(), buffer.data(), static_cast<std::size_t>(got),
                    client);
    }
  }
}

}  // namespace

Resolver::Resolver(std::unique_ptr<State> state) : state_(std::move(state)) {}

Resolver::~Resolver() = default;

tl::expected<std::unique_ptr<Resolver>, ResolverError> Resolver::start(
    ResolverSettings settings, std::shared_ptr<QueryPolicy> policy, ResolverLog log) {
  unsigned workers = settings.workers ? settings.workers : std::thread::hardware_concurrency();
  workers = std::max(workers, 1u);
  auto state = std::make_unique<State>(workers);
  state->shared = std::make_shared<Shared>(std::move(policy), settings, std::move(log),
                                           state->queries.get_executor());

  for (const auto& address : settings.listen) {
    auto socket = std::make_shared<udp::socket>(state->receiving);
    asio::error_code error;
    socket->open(address.protocol(), error);
    if (!error)
      socket->bind(address, error);
    if (error) {
      state->shared->report("could not open port 53", error.message());
      continue;
    }
    state->listening.push_back(socket->local_endpoint(error));
    state->shared->listeners.fetch_add(1);
    asio::co_spawn(state->receiving, receive_loop(state->shared, socket), asio::detached);
    state->sockets.push_back(std::move(socket));
  }
  if (state->sockets.empty())
    return tl::unexpected(
        ResolverError{ResolverError::Kind::kNoAddress, "no listening address could be bound"});

  try {
    state->threads.emplace_back([&io = state->receiving] { io.run(); });
    for (unsigned i = 0; i < workers; ++i)
      state->threads.emplace_back([&io = state->queries] { io.run(); });
  } catch (const std::system_error& e) {
    return tl::unexpected(ResolverError{ResolverError::Kind::kNoRuntime, e.what()});
  }
  return std::unique_ptr<Resolver>(new Resolver(std::move(state)));
}

std::vector<asio::ip::udp::endpoint> Resolver::listening() const {
  return state_->listening;
}

bool Resolver::receiving() const {
  return state_->shared->listeners.load() > 0;
}

}  // namespace tarnwick_netfilter
