#include "netfilter/resolver.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "netfilter/forward.h"
#include "platform/readiness.h"
#include "platform/unique_fd.h"

namespace tarnwick_netfilter {
namespace {

using asio::ip::udp;
using tarnwick_platform::ReadinessPoller;
using tarnwick_platform::UniqueFd;

// The pollers report listening socket i under kListenerKey + i, and
// forwarding sockets under their descriptors, which stay below it.
constexpr std::uint64_t kListenerKey = std::uint64_t{1} << 32;

struct Listener {
  UniqueFd fd;
  std::atomic<bool> stopped{false};
};

// One serving thread's own parts.
struct Server {
  std::unique_ptr<ReadinessPoller> poller;
  QueryWorker worker;
  std::array<std::uint8_t, kMaxDatagram> buffer{};

  Server(std::unique_ptr<ReadinessPoller> p, const QueryContext& context)
      : poller(std::move(p)), worker(context, *poller) {}
};

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

// Everything the serving threads share, read-only once they run but for
// the counts, the listeners' stop marks and the log.
struct Resolver::State {
  std::shared_ptr<QueryPolicy> policy;
  std::vector<udp::endpoint> upstream;
  QueryContext context;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<udp::endpoint> listening;
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::size_t> receiving{0};
  std::mutex log_mutex;
  ResolverLog log;
  // Destroyed before what they use: the threads are joined first.
  std::vector<std::unique_ptr<Server>> servers;
  std::vector<std::thread> threads;

  State(std::shared_ptr<QueryPolicy> p, ResolverSettings& settings, ResolverLog l,
        std::size_t max_idle_sockets)
      : policy(std::move(p)),
        upstream(std::move(settings.upstream)),
        context{*policy, upstream, settings.upstream_wait, max_idle_sockets},
        log(std::move(l)) {}

  ~State() {
    for (auto& server : servers)
      server->poller->interrupt();
    for (auto& thread : threads) {
      if (thread.joinable())
        thread.join();
    }
  }

  void report(std::string_view message, std::string_view error) {
    std::lock_guard lock(log_mutex);
    if (log)
      log(message, error);
  }
};

namespace {

using State = Resolver::State;

void stop_listening(State& state, Listener& listener, std::string_view error) {
  if (listener.stopped.exchange(true))
    return;
  state.receiving.fetch_sub(1);
  state.report("the local DNS stopped", error);
}

// Takes one datagram at a time, so that a thread held up in the policy
// holds no other received query: the rest wait in the socket for the
// other threads. Oversized datagrams are dropped, and the errors an ICMP
// message leaves on a UDP socket do not stop the listener.
void receive(State& state, Server& server, std::size_t index) {
  auto& listener = *state.listeners[index];
  if (listener.stopped.load()) {
    server.poller->forget(listener.fd.get());
    return;
  }
  Sender client;
  client.length = sizeof client.address;
  // MSG_TRUNC makes the kernel report a longer datagram's real length.
  ssize_t got = ::recvfrom(listener.fd.get(), server.buffer.data(), server.buffer.size(),
                           MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&client.address),
                           &client.length);
  if (got < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED && errno != EINTR) {
      stop_listening(state, listener, last_error().message());
      server.poller->forget(listener.fd.get());
    }
    return;
  }
  if (static_cast<std::size_t>(got) > server.buffer.size())
    return;
  if (state.in_flight.fetch_add(1) >= kMaxQueriesInFlight) {
    state.in_flight.fetch_sub(1);
    return;
  }
  server.worker.start(listener.fd.get(),
                      ByteView(server.buffer.data(), static_cast<std::size_t>(got)), client,
                      QueryCount(state.in_flight));
}

void serve(State& state, Server& server) {
  std::vector<std::uint64_t> ready;
  auto wait = server.worker.expire(std::chrono::steady_clock::now());
  while (!server.poller->interrupted()) {
    if (auto error = server.poller->wait(wait, ready)) {
      state.report("the local DNS stopped", error.message());
      return;
    }
    for (auto key : ready) {
      if (key >= kListenerKey)
        receive(state, server, key - kListenerKey);
      else
        server.worker.on_readable(static_cast<int>(key));
    }
    wait = server.worker.expire(std::chrono::steady_clock::now());
  }
}

tl::expected<udp::endpoint, std::error_code> bind_listener(const udp::endpoint& address,
                                                           UniqueFd& fd) {
  fd.reset(::socket(address.data()->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::bind(fd.get(), address.data(), address.size()) != 0)
    return tl::unexpected(last_error());
  udp::endpoint bound;
  socklen_t length = bound.capacity();
  if (::getsockname(fd.get(), bound.data(), &length) != 0)
    return tl::unexpected(last_error());
  bound.resize(length);
  return bound;
}

tl::expected<void, std::error_code> add_server(State& state) {
  auto poller = ReadinessPoller::create();
  if (!poller)
    return tl::unexpected(poller.error());
  for (std::size_t i = 0; i < state.listeners.size(); ++i) {
    if (auto error = (*poller)->watch_shared(state.listeners[i]->fd.get(), kListenerKey + i))
      return tl::unexpected(error);
  }
  state.servers.push_back(std::make_unique<Server>(std::move(*poller), state.context));
  return {};
}

}  // namespace

Resolver::Resolver(std::unique_ptr<State> state) : state_(std::move(state)) {}

Resolver::~Resolver() = default;

tl::expected<std::unique_ptr<Resolver>, ResolverError> Resolver::start(
    ResolverSettings settings, std::shared_ptr<QueryPolicy> policy, ResolverLog log) {
  unsigned workers = settings.workers ? settings.workers : std::thread::hardware_concurrency();
  workers = std::max(workers, 1u);
  // The pools' idle sockets together stay within the bound of queries in
  // flight, so the descriptors the resolver holds stay bounded too.
  auto state = std::make_unique<State>(std::move(policy), settings, std::move(log),
                                       kMaxQueriesInFlight / workers);

  for (const auto& address : settings.listen) {
    auto listener = std::make_unique<Listener>();
    auto bound = bind_listener(address, listener->fd);
    if (!bound) {
      state->report("could not open port 53", bound.error().message());
      continue;
    }
    state->listening.push_back(*bound);
    state->listeners.push_back(std::move(listener));
  }
  if (state->listeners.empty())
    return tl::unexpected(
        ResolverError{ResolverError::Kind::kNoAddress, "no listening address could be bound"});
  state->receiving = state->listeners.size();

  for (unsigned i = 0; i < workers; ++i) {
    if (auto added = add_server(*state); !added)
      return tl::unexpected(
          ResolverError{ResolverError::Kind::kNoRuntime, added.error().message()});
  }
  try {
    for (auto& server : state->servers)
      state->threads.emplace_back([&state = *state, &server = *server] { serve(state, server); });
  } catch (const std::system_error& e) {
    return tl::unexpected(ResolverError{ResolverError::Kind::kNoRuntime, e.what()});
  }
  return std::unique_ptr<Resolver>(new Resolver(std::move(state)));
}

std::vector<asio::ip::udp::endpoint> Resolver::listening() const {
  return state_->listening;
}

bool Resolver::receiving() const {
  return state_->receiving.load() > 0;
}

}  // namespace tarnwick_netfilter
