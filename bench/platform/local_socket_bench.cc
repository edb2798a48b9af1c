// Round trips over the request socket as the app makes them: one connection
// per request, the client check of every connection (credentials, program
// path, ownership of its folders), one line each way. The handler answers
// at once with a status-sized reply, so this measures the transport alone.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/file_owner.h"
#include "platform/local_socket.h"

namespace {

namespace fs = std::filesystem;
using tarnwick_platform::LocalLineServer;

// Times one status request, from connect to the closing newline, against a LocalLineServer running
// on a second thread of the same process. StatusRoundTrip calls round_trip once per iteration,
// admit does its lookups on the server's side, and kReply comes back as the answer. The samples
// become the p50 and p99 counters.
const std::string kReply = std::string(700, 'r');

bool admit(int fd) {
  auto credentials = tarnwick_platform::peer_credentials(fd);
  auto executable =
      credentials ? tarnwick_platform::process_executable(credentials->pid) : std::nullopt;
  // The verdict is computed but not obeyed, so its cost counts wherever the bench binary lies;
  // DoNotOptimize keeps the check from being dropped as unused.
  benchmark::DoNotOptimize(executable && tarnwick_platform::only_root_can_change(*executable));
  return true;
}

bool round_trip(const fs::path& socket_path) {
  auto connected = tarnwick_platform::connect_local(socket_path);
  std::string request = "{\"cmd\":\"status\"}\n";
  int fd = connected ? connected->get() : -1;
  // MSG_NOSIGNAL turns a hung-up peer into a failed send instead of a SIGPIPE that would end the
  // process.
  bool ok = connected && send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(request.size());
  std::string reply;
  char buffer[4096];
  while (ok && (reply.empty() || reply.back() != '\n')) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    ok = n > 0;
    // On an error n is -1, and without the clamp the cast would ask append for a huge size.
    reply.append(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
  }
  return ok;
}

void StatusRoundTrip(benchmark::State& state) {
  fs::path folder = fs::temp_directory_path() / ("twk_bench_" + std::to_string(getpid()));
  fs::path socket_path = folder / "agent.sock";
  auto server =
      LocalLineServer::listen(socket_path, admit, [](std::string_view) { return kReply; });
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  std::thread serving([&] { (*server)->serve(); });
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!round_trip(socket_path)) {
      state.SkipWithError("round trip failed");
      // Leaves the loop rather than the function, because destroying the still joinable thread
      // would call std::terminate.
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  (*server)->stop();
  serving.join();
  fs::remove_all(folder);
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    // With 200 samples this is index 198; with 100 or fewer it is the largest sample.
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(StatusRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
