#include "netfilter/resolver.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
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

// The run time is one single-threaded I/O context per worker. The first
// worker also receives on every listening socket. A query runs start to end
// (policy, upstream attempts, reply) on one worker, with no lock or strand
// between workers: on the receiving worker itself while that one has no
// query of its own in progress (no thread is woken, which is what keeps the
// time added to a light load small), otherwise on the other workers in turn.
struct Resolver::State {
  // What the listeners and the queries share; queries hold it while they run,
  // so it outlives the handle when the run time is torn down.
  struct Shared {
    std::shared_ptr<QueryPolicy> policy;
    std::vector<udp::endpoint> upstream;
    QueryContext context;
    std::vector<asio::io_context::executor_type> workers;
    std::atomic<std::size_t> next_worker{0};
    std::atomic<std::size_t> in_flight{0};
    std::atomic<std::size_t> on_receiver{0};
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

  struct Worker {
    asio::io_context io{1};
    // Keeps run() going while the worker has no query.
    asio::executor_work_guard<asio::io_context::executor_type> idle{io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  std::shared_ptr<Shared> shared;
  std::vector<std::shared_ptr<udp::socket>> sockets;
  std::vector<udp::endpoint> listening;

  ~State() {
    for (auto& worker : workers)
      worker->io.stop();
    for (auto& worker : workers) {
      if (worker->thread.joinable())
        worker->thread.join();
    }
  }
};

namespace {

using Shared = Resolver::State::Shared;

// One counted query; the count drops when the query's frame goes, whether
// it finished or the run time was torn down under it.
struct InFlight {
  std::shared_ptr<Shared> shared;
  bool on_receiver;
  InFlight(std::shared_ptr<Shared> s, bool receiver)
      : shared(std::move(s)), on_receiver(receiver) {}
  InFlight(InFlight&&) = default;
  InFlight(const InFlight&) = delete;
  ~InFlight() {
    if (!shared)
      return;
    shared->in_flight.fetch_sub(1);
    if (on_receiver)
      shared->on_receiver.fetch_sub(1);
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
  const auto& workers = shared->workers;
  bool here = workers.size() == 1 || shared->on_receiver.load() == 0;
  if (here)
    shared->on_receiver.fetch_add(1);
  const auto& worker =
      here ? workers.front() : workers[1 + shared->next_worker.fetch_add(1) % (workers.size() - 1)];
  asio::co_spawn(worker,
                 run_query(InFlight(shared, here), reply_fd, Bytes(data, data + length), client),
                 asio::detached);
}

// Receives until the socket fails; each datagram becomes a query of its own
// and is not waited for. Oversized datagrams are dropped, and the errors an
// ICMP message leaves on a UDP socket do not stop the listener.
asio::awaitable<void> receive_loop(std::shared_ptr<Shared> shared,
                                   std::shared_ptr<udp::socket> socket) {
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

tl::expected<std::unique_ptr<Resolver>, std::string> Resolver::start(
    ResolverSettings settings, std::shared_ptr<QueryPolicy> policy, ResolverLog log) {
  auto state = std::make_unique<State>();
  state->shared = std::make_shared<Shared>(std::move(policy), settings, std::move(log));
  unsigned workers = settings.workers ? settings.workers : std::thread::hardware_concurrency();
  for (unsigned i = 0; i < std::max(workers, 1u); ++i) {
    state->workers.push_back(std::make_unique<State::Worker>());
    state->shared->workers.push_back(state->workers.back()->io.get_executor());
  }

  auto& receiving = state->workers.front()->io;
  for (const auto& address : settings.listen) {
    auto socket = std::make_shared<udp::socket>(receiving);
    asio::error_code error;
    socket->open(address.protocol(), error);
    if (!error)
      socket->bind(address, error);
    if (error) {
      state->shared->report("could not open port 53", error.message());
      continue;
    }
    state->listening.push_back(socket->local_endpoint(error));
    asio::co_spawn(receiving, receive_loop(state->shared, socket), asio::detached);
    state->sockets.push_back(std::move(socket));
  }
  if (state->sockets.empty())
    return tl::unexpected(std::string("no listening address could be bound"));

  try {
    for (auto& worker : state->workers)
      worker->thread = std::thread([&io = worker->io] { io.run(); });
  } catch (const std::system_error& e) {
    return tl::unexpected(std::string("no runtime for the local DNS: ") + e.what());
  }
  return std::unique_ptr<Resolver>(new Resolver(std::move(state)));
}

std::vector<asio::ip::udp::endpoint> Resolver::listening() const {
  return state_->listening;
}

}  // namespace tarnwick_netfilter
