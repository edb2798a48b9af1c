// Round trips of `status` over the agent's socket, as the app polls it every
// second: connect, the client check, one request line through the request
// task and the command API on an encrypted store whose log holds 10,000 or
// 100,000 events, the reply line, close; once with nothing changed since the
// previous request and once as the first request after an event was
// appended. Reports round trips per second and the p50 and p99 round-trip
// times; the goal is under 5 ms at p99, on an idle socket and, in the same
// run, while 10,000 idle connections are held open and other processes have
// connection after connection refused. The floor is the same round trip
// (connect, client check, a line each way, close) with a handler that only
// returns a reply of the same size.
//
// The client check admits this benchmark's own program in place of the
// app, so run it as root from a build folder only root can change. The
// refused connections come from copies of this program in mount namespaces
// of their own, which the check refuses.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <new>
#include <thread>
#include <vector>

#include "bench/floor_reporter.h"
#include "core/log/secret_store.h"
#include "core/state/append.h"
#include "desktop/agent/agent_status.h"
#include "desktop/agent/core_service.h"
#include "desktop/agent/ipc_server.h"
#include "desktop/agent/service.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;
using tarnwick_core::EventKind;

constexpr int64_t kEventSpacingMs = 7 * 60'000;
constexpr char kCreateProfile[] =
    R"({"cmd":"create_profile","label":"PC","config":{"schedule":{"wake":{"minutes":420},)"
    R"("bedtime":{"minutes":1380}},"permits_per_day":3,"permit_minutes":5,)"
    R"("permit_cooldown_minutes":30,"emergency_minutes":30,"emergency_penalty":1,)"
    R"("habit_penalty":true,"goals":[{"id":"read","title":"Read","kind":"key",)"
    R"("target_minutes":25,"target_count":1,"methods":["focus_session"],"weekdays":127}],)"
    R"("free_days":0,"essential_apps":[],"focus_apps":[],"web_allowlist":[]}})";

// Focus sessions and passes among heartbeats, a day's worth every ~200.
EventKind logged_event(int i) {
  switch (i % 20) {
    case 0:
      return {EventKind::FocusStarted{"read"}};
    case 1:
      return {EventKind::FocusEnded{"read"}};
    case 2:
      return {EventKind::PassStarted{5}};
    default:
      return {EventKind::Heartbeat{}};
  }
}

// The agent's socket served with a real core whose log ends a minute ago.
// A socket served by `handler`, admitting only this program as the app.
class Served {
 public:
  explicit Served(tarnwick_platform::LocalLineServer::Handler handler) {
    auto own_program = tarnwick_platform::process_executable(getpid()).value();
    server_ = tarnwick_platform::LocalLineServer::listen(
                  socket_path(),
                  [own_program, signers = std::make_shared<SignerCache>()](int fd) {
                    return client_is_trusted(fd, own_program, *signers);
                  },
                  std::move(handler))
                  .value();
    serving_ = std::thread([this] { server_->serve(); });
  }
  ~Served() {
    server_->stop();
    serving_.join();
  }

  fs::path socket_path() const { return folder_.path() / "agent.sock"; }

 private:
  tarnwick_platform::testing_support::ScratchDir folder_;
  std::unique_ptr<tarnwick_platform::LocalLineServer> server_;
  std::thread serving_;
};

// The agent's request handler on a real core whose log of `events` events
// ends a minute ago.
class ServedAgent {
 public:
  explicit ServedAgent(int events) {
    auto clock = std::make_shared<tarnwick_platform::SystemClock>();
    core_ = open_core_service(folder_.path() / "core.db",
                              std::make_shared<tarnwick_core::MemorySecretStore>())
                .value();
    int64_t at_ms = clock->wall_ms() - 60'000 - events * kEventSpacingMs;
    std::string create_profile(kCreateProfile);
    if (core_->handle_request(at_ms, 0, {}, create_profile) != R"({"type":"ok"})")
      std::abort();
    fill_log(core(), at_ms, events);
    served_ = std::make_unique<Served>(
        request_handler(core_, clock, std::make_shared<SharedAgentStatus>()));
  }

  fs::path socket_path() const { return served_->socket_path(); }
  tarnwick_core::Core& core() const { return static_cast<CoreService&>(*core_).core(); }

 private:
  static void fill_log(tarnwick_core::Core& core, int64_t at_ms, int events) {
    auto state = core.lock();
    if (!state->store.execute("BEGIN"))
      std::abort();
    for (int i = 3; i < events; ++i) {
      if (!tarnwick_core::append_own_event(*state, at_ms + i * kEventSpacingMs, logged_event(i)))
        std::abort();
    }
    if (!state->store.execute("COMMIT"))
      std::abort();
  }

  tarnwick_platform::testing_support::ScratchDir folder_;
  std::shared_ptr<ServiceCore> core_;
  std::unique_ptr<Served> served_;
};

const ServedAgent& served_agent(int events) {
  static std::map<int, std::unique_ptr<ServedAgent>> agents;
  auto& agent = agents[events];
  if (!agent)
    agent = std::make_unique<ServedAgent>(events);
  return *agent;
}

// One connection of the app: the reply line, or nothing when refused.
std::string status_round_trip(const fs::path& socket) {
  auto connected = tarnwick_platform::connect_local(socket);
  if (!connected)
    return "";
  constexpr std::string_view kRequest = "{\"cmd\":\"status\"}\n";
  if (send(connected->get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kRequest.size()))
    return "";
  std::string reply;
  char buffer[4096];
  while (reply.empty() || reply.back() != '\n') {
    ssize_t n = read(connected->get(), buffer, sizeof buffer);
    if (n <= 0)
      return "";
    reply.append(buffer, static_cast<size_t>(n));
  }
  return reply;
}

double percentile_ms(const std::vector<double>& sorted_ms, double share) {
  return sorted_ms[static_cast<size_t>(share * static_cast<double>(sorted_ms.size() - 1))];
}

// Round trips on `socket`; `before` runs untimed ahead of each one.
template <class Before>
void measure_round_trips(benchmark::State& state, const fs::path& socket, const Before& before) {
  std::vector<double> round_trips_ms;
  for (auto _ : state) {
    state.PauseTiming();
    before();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    std::string reply = status_round_trip(socket);
    round_trips_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (reply.rfind(R"({"type":"status")", 0) != 0) {
      state.SkipWithError("the agent refused this program as its app (run as root)");
      return;
    }
  }
  std::sort(round_trips_ms.begin(), round_trips_ms.end());
  state.SetItemsProcessed(state.iterations());
  state.counters["p50_ms"] = percentile_ms(round_trips_ms, 0.50);
  state.counters["p99_ms"] = percentile_ms(round_trips_ms, 0.99);
}

void BM_StatusRoundTrip(benchmark::State& state) {
  const ServedAgent& agent = served_agent(static_cast<int>(state.range(0)));
  status_round_trip(agent.socket_path());  // nothing changes after this one
  measure_round_trips(state, agent.socket_path(), [] {});
}
BENCHMARK(BM_StatusRoundTrip)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FirstStatusAfterChange(benchmark::State& state) {
  const ServedAgent& agent = served_agent(static_cast<int>(state.range(0)));
  const tarnwick_platform::SystemClock clock;
  measure_round_trips(state, agent.socket_path(), [&] {
    if (!tarnwick_core::record_heartbeat(agent.core(), clock.wall_ms()))
      std::abort();
  });
}
BENCHMARK(BM_FirstStatusAfterChange)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor: the same connection and client check, a reply of a status's
// size made by nothing.
void BM_BareRoundTrip(benchmark::State& state) {
  static const std::string reply = R"({"type":"status")" + std::string(600, ' ') + "}";
  static const Served served([](std::string_view) { return reply; });
  measure_round_trips(state, served.socket_path(), [] {});
}
BENCHMARK(BM_BareRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kIdleConnections = 10'000;
constexpr int kRefusedClients = 2;

// Child processes started by fork from this threaded program: until they
// are killed they make only system calls, no allocation.
class ChildProcesses {
 public:
  ~ChildProcesses() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  template <typename Body>
  void start(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
      body();
      _exit(0);
    }
    pids_.push_back(pid);
  }

 private:
  std::vector<pid_t> pids_;
};

int connect_to(const sockaddr_un& address) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Opens kIdleConnections connections that the server admits (each sends
// one line and takes its reply), keeps them open doing nothing, and reports
// on `ready` how many it holds.
void hold_idle_connections(const sockaddr_un& address, int ready) {
  int held = 0;
  for (int i = 0; i < kIdleConnections; ++i) {
    const int fd = connect_to(address);
    char reply[512];
    if (fd < 0 || send(fd, "ping\n", 5, MSG_NOSIGNAL) != 5 ||
        recv(fd, reply, sizeof reply, 0) <= 0) {
      break;
    }
    ++held;
  }
  [[maybe_unused]] ssize_t ignored = write(ready, &held, sizeof held);
  for (;;) {
    pause();
  }
}

// From a mount namespace of its own, connects again and again; each
// connection is refused and closed by the server before the next is made.
void connect_and_be_refused(const sockaddr_un& address, std::atomic<uint64_t>* refused) {
  if (unshare(CLONE_NEWNS) != 0) {
    return;
  }
  for (;;) {
    const int fd = connect_to(address);
    char byte = 0;
    if (fd >= 0 && send(fd, "{\"cmd\":\"status\"}\n", 17, MSG_NOSIGNAL) >= 0 &&
        recv(fd, &byte, 1, 0) <= 0) {
      refused->fetch_add(1, std::memory_order_relaxed);
    }
    if (fd >= 0) {
      close(fd);
    }
  }
}

void BM_StatusRoundTripUnderConnectionFlood(benchmark::State& state) {
  const ServedAgent& agent = served_agent(10'000);
  // The server holds one descriptor per idle connection.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  const auto address = tarnwick_platform::unix_socket_address(agent.socket_path()).value();
  auto* refused = static_cast<std::atomic<uint64_t>*>(mmap(nullptr, sizeof(std::atomic<uint64_t>),
                                                           PROT_READ | PROT_WRITE,
                                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (refused) std::atomic<uint64_t>(0);

  ChildProcesses children;
  int ready[2];
  if (pipe(ready) != 0) {
    std::abort();
  }
  children.start([&] { hold_idle_connections(address, ready[1]); });
  int held = 0;
  if (read(ready[0], &held, sizeof held) != sizeof held || held != kIdleConnections) {
    state.SkipWithError("the server did not admit every idle connection (descriptor limit?)");
    return;
  }
  close(ready[0]);
  close(ready[1]);
  for (int i = 0; i < kRefusedClients; ++i) {
    children.start([&] { connect_and_be_refused(address, refused); });
  }

  const uint64_t refused_before = refused->load();
  const auto started = std::chrono::steady_clock::now();
  measure_round_trips(state, agent.socket_path(), [] {});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const uint64_t refused_during = refused->load() - refused_before;
  if (refused_during == 0) {
    state.SkipWithError("no connection was refused (mount namespaces need root)");
  }
  state.counters["idle_connections"] = held;
  state.counters["refused_per_s"] = static_cast<double>(refused_during) / seconds;
  munmap(refused, sizeof(std::atomic<uint64_t>));
}
// One run: setting up the idle connections takes seconds.
BENCHMARK(BM_StatusRoundTripUnderConnectionFlood)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3000);

}  // namespace
}  // namespace tarnwick_agent

int main(int argc, char** argv) {
  using tarnwick_bench::Compare;
  return tarnwick_bench::run_with_floors(
      argc, argv,
      {{"BM_StatusRoundTrip/10000/real_time", "BM_BareRoundTrip/real_time",
        "status round trip, 10,000 events", Compare::kTime},
       {"BM_FirstStatusAfterChange/10000/real_time", "BM_BareRoundTrip/real_time",
        "first status round trip after a change, 10,000 events", Compare::kTime},
       {"BM_StatusRoundTrip/100000/real_time", "BM_BareRoundTrip/real_time",
        "status round trip, 100,000 events", Compare::kTime},
       {"BM_FirstStatusAfterChange/100000/real_time", "BM_BareRoundTrip/real_time",
        "first status round trip after a change, 100,000 events", Compare::kTime}});
}
