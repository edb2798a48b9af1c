// Round trips of `status` over the agent's socket, as the app polls it every
// second: connect, the client check, one request line through the request
// task and the command API on an encrypted store whose log holds 10,000
// events, the reply line, close. Reports round trips per second and the
// p50 and p99 round-trip times; the goal is under 5 ms at p99, on an idle
// socket and, in the same run, while 10,000 idle connections are held open
// and other processes have connection after connection refused.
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
#include <new>
#include <thread>
#include <vector>

#include "core/log/secret_store.h"
#include "core/state/append.h"
#include "desktop/agent/agent_status.h"
#include "desktop/agent/core_service.h"
#include "desktop/agent/ipc_server.h"
#include "desktop/agent/service.h"

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;
using tarnwick_core::EventKind;

constexpr int kEvents = 10'000;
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

// A new folder of this run's own in the temporary folder.
fs::path fresh_folder() {
  std::string pattern = (fs::temp_directory_path() / "twk_agent_ipc_bench_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  return pattern;
}

// The agent's socket served with a real core whose log ends a minute ago.
class ServedAgent {
 public:
  ServedAgent() : dir_(fresh_folder()) {
    auto clock = std::make_shared<tarnwick_platform::SystemClock>();
    auto core =
        open_core_service(dir_ / "core.db", std::make_shared<tarnwick_core::MemorySecretStore>())
            .value();
    int64_t at_ms = clock->wall_ms() - 60'000 - kEvents * kEventSpacingMs;
    std::string create_profile(kCreateProfile);
    if (core->handle_request(at_ms, 0, {}, create_profile) != R"({"type":"ok"})")
      std::abort();
    fill_log(static_cast<CoreService&>(*core).core(), at_ms);
    auto own_program = tarnwick_platform::process_executable(getpid()).value();
    server_ =
        tarnwick_platform::LocalLineServer::listen(
            socket_path(), [own_program](int fd) { return client_is_trusted(fd, own_program); },
            request_handler(core, clock, std::make_shared<SharedAgentStatus>()))
            .value();
    serving_ = std::thread([this] { server_->serve(); });
  }
  ~ServedAgent() {
    server_->stop();
    serving_.join();
    server_.reset();
    fs::remove_all(dir_);
  }

  fs::path socket_path() const { return dir_ / "agent.sock"; }

 private:
  static void fill_log(tarnwick_core::Core& core, int64_t at_ms) {
    auto state = core.lock();
    for (int i = 3; i < kEvents; ++i) {
      if (!tarnwick_core::append_own_event(*state, at_ms + i * kEventSpacingMs, logged_event(i)))
        std::abort();
    }
  }

  fs::path dir_;
  std::unique_ptr<tarnwick_platform::LocalLineServer> server_;
  std::thread serving_;
};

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

const ServedAgent& served_agent() {
  static const ServedAgent agent;
  return agent;
}

// Measures status round trips for as long as the benchmark runs.
void measure_status_round_trips(benchmark::State& state) {
  const ServedAgent& agent = served_agent();
  std::vector<double> round_trips_ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string reply = status_round_trip(agent.socket_path());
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
  measure_status_round_trips(state);
}
BENCHMARK(BM_StatusRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  const ServedAgent& agent = served_agent();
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
  measure_status_round_trips(state);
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

BENCHMARK_MAIN();
