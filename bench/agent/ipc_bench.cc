// Round trips of `status` over the agent's socket, as the app polls it every
// second: connect, the client check, one request line through the request
// task and the command API on an encrypted store whose log holds 10,000
// events, the reply line, close. Reports round trips per second and the
// p50 and p99 round-trip times; the goal is under 5 ms at p99.
//
// The client check admits this benchmark's own program in place of the
// app, so run it as root from a build folder only root can change.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/state/append.h"
#include "core/log/secret_store.h"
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

// The agent's socket served with a real core whose log ends a minute ago.
class ServedAgent {
 public:
  ServedAgent() : dir_(fs::temp_directory_path() / "twk_agent_ipc_bench") {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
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

void BM_StatusRoundTrip(benchmark::State& state) {
  static const ServedAgent agent;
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
BENCHMARK(BM_StatusRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarnwick_agent

BENCHMARK_MAIN();
