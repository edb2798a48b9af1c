#include "desktop/agent/service.h"

#include <chrono>
#include <thread>

#include "desktop/agent/agent_status.h"
#include "desktop/agent/downtime.h"
#include "desktop/agent/ipc_server.h"
#include "desktop/agent/logger.h"
#include "desktop/agent/secret_store.h"
#include "platform/files.h"
#include "platform/service.h"

namespace tarnwick_agent {

namespace fs = std::filesystem;

namespace {

constexpr char kTarget[] = "tarnwick_agent::service";
constexpr auto kShutdownPoll = std::chrono::milliseconds(300);

struct Started {
  std::shared_ptr<ServiceCore> core;
  fs::path install_folder;
};

tl::expected<fs::path, std::string> install_folder_of(const fs::path& executable) {
  fs::path folder = executable.parent_path();
  if (folder.empty() || folder == executable) {
    return tl::make_unexpected("no install folder");
  }
  return folder;
}

// The start's steps up to the time source; the first failure ends it.
tl::expected<Started, std::string> open_everything(const ServiceEnvironment& environment) {
  const AgentPaths& paths = environment.paths;
  auto install_folder = install_folder_of(environment.executable);
  if (!install_folder) {
    return tl::make_unexpected(install_folder.error());
  }
  if (auto made = tarnwick_platform::create_folders(paths.secrets_folder(), 0700); !made) {
    return tl::make_unexpected(made.error());
  }
  auto secrets =
      std::make_shared<SealedSecretStore>(std::make_shared<tarnwick_platform::SealedSecretFiles>(
          paths.secrets_folder(), paths.host_key));
  auto core = environment.open_core(paths.database(), secrets);
  if (!core) {
    return tl::make_unexpected(core.error());
  }
  if (auto source = (*core)->set_time_source(); !source) {
    return tl::make_unexpected(source.error());
  }
  return Started{std::move(*core), std::move(*install_folder)};
}

void start_ipc_thread(const ServiceEnvironment& environment, const Started& started,
                      std::shared_ptr<const SharedAgentStatus> status) {
  std::thread([socket = environment.paths.socket_path, install = started.install_folder,
               handler = request_handler(started.core, environment.clock, std::move(status))] {
    ipc_thread(socket, install, handler);
  }).detach();
}

void start_family_thread(const ServiceEnvironment& environment, const Started& started,
                         const ShutdownFlag& shutdown) {
  if (environment.run_family) {
    std::thread(environment.run_family, started.core, shutdown).detach();
  }
}

void wait_for_shutdown(const std::atomic<bool>& shutdown) {
  while (!shutdown) {
    std::this_thread::sleep_for(kShutdownPoll);
  }
}

}  // namespace

Tick clock_tick(ServiceCore& core, const tarnwick_platform::Clock& clock) {
  int64_t wall_ms = clock.wall_ms();
  int64_t tick_ms = clock.tick_ms();
  int64_t now_ms = core.trusted_now_ms(wall_ms, tick_ms);
  return {now_ms, clock.utc_offset_minutes()};
}

void check_downtime_gap(ServiceCore& core, const fs::path& alive_file,
                        const tarnwick_platform::Clock& clock) {
  if (downtime_since_heartbeat(alive_file, clock)) {
    core.record_service_stopped(clock_tick(core, clock).now_ms);
  }
}

std::string ipc_request_task(ServiceCore& core, const tarnwick_platform::Clock& clock,
                             const SharedAgentStatus& status, std::string_view line) {
  tarnwick_core::AgentStatus agent = status.copy();
  Tick tick = clock_tick(core, clock);
  return core.handle_request(tick.now_ms, tick.utc_offset_minutes, std::move(agent), line);
}

tarnwick_platform::LocalLineServer::Handler request_handler(
    std::shared_ptr<ServiceCore> core, std::shared_ptr<const tarnwick_platform::Clock> clock,
    std::shared_ptr<const SharedAgentStatus> status) {
  return [core = std::move(core), clock = std::move(clock), status = std::move(status)](
             std::string_view line) { return ipc_request_task(*core, *clock, *status, line); };
}

void agent_service_main(const ServiceEnvironment& environment, const ShutdownFlag& shutdown) {
  tarnwick_platform::notify_ready();
  auto started = open_everything(environment);
  if (!started) {
    log_error(kTarget, "the service ended with an error", {{"error", started.error()}});
    tarnwick_platform::notify_stopping();
    return;
  }
  if (auto peer = started->core->peer_net_start(kPeerPort); !peer) {
    log_error(kTarget, "cannot listen for the profile's devices (port in use?)",
              {{"error", peer.error()}});
  }
  check_downtime_gap(*started->core, environment.paths.alive_file(), *environment.clock);
  auto status = std::make_shared<SharedAgentStatus>();
  start_family_thread(environment, *started, shutdown);
  start_ipc_thread(environment, *started, status);
  if (environment.run_loop) {
    environment.run_loop(*started->core, *status, *shutdown);
  } else {
    wait_for_shutdown(*shutdown);
  }
  tarnwick_platform::notify_stopping();
}

}  // namespace tarnwick_agent
