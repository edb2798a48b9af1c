/*
 * Runs the service on the calling thread: agent_service_main opens everything through
 * open_everything, gives detached worker threads their shares of the core and then blocks in the
 * service loop. The core, the status record and the stop flag are held by shared_ptr and copied
 * into the threads that use them, because a worker may still be running when the main returns.
 * Requests take their own path: the IPC thread calls the handler from request_handler, which runs
 * ipc_request_task on the line. Order matters at both ends: the data folder is made private before
 * the core opens its database, and the peer endpoint stops before the last checkpoint.
 */
#include "desktop/agent/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "desktop/agent/agent_status.h"
#include "desktop/agent/downtime.h"
#include "desktop/agent/ipc_server.h"
#include "desktop/agent/lan.h"
#include "desktop/agent/logger.h"
#include "desktop/agent/secret_store.h"
#include "desktop/agent/sync_thread.h"
#include "desktop/agent/sync_wake.h"
#include "platform/files.h"
#include "platform/service.h"
#include "platform/unique_fd.h"

namespace tarnwick_agent {

namespace fs = std::filesystem;

namespace {

constexpr char kTarget[] = "tarnwick_agent::service";
constexpr auto kShutdownPoll = std::chrono::milliseconds(300);

struct Started {
  std::shared_ptr<ServiceCore> core;
  fs::path install_folder;
};

// Fails for a path that has no real parent: a bare "agent" gives an empty parent, and "/" is its
// own parent. "/opt/x/agent" gives "/opt/x".
tl::expected<fs::path, std::string> install_folder_of(const fs::path& executable) {
  fs::path folder = executable.parent_path();
  if (folder.empty() || folder == executable) {
    return tl::make_unexpected("no install folder");
  }
  return folder;
}

// Deep enough for the agent's own folders (secrets, logs) with room to spare.
constexpr int kMaxPrivateDepth = 8;

// Gives the entry `name` of the folder `folder_fd` mode 0700 (a folder,
// then everything in it) or 0600 (a file). Links and other kinds of file
// are left alone, so nothing outside the folder is ever changed.
void make_private_at(int folder_fd, const char* name, int depth) {
  // Looks before opening, because opening a device or a FIFO can have effects of its own; only
  // regular files and folders go on to openat.
  struct stat seen {};
  if (fstatat(folder_fd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
      !(S_ISREG(seen.st_mode) || S_ISDIR(seen.st_mode))) {
    return;
  }
  // The entry may be swapped between the look and the open. O_NOFOLLOW refuses a link put in its
  // place, O_NONBLOCK keeps a FIFO from hanging the start, and the inode and device comparison
  // below rejects any other file.
  tarnwick_platform::UniqueFd fd(
      openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (fd.get() < 0 || fstat(fd.get(), &opened) != 0 || opened.st_ino != seen.st_ino ||
      opened.st_dev != seen.st_dev) {
    return;
  }
  const mode_t mode = S_ISDIR(opened.st_mode) ? 0700 : 0600;
  // The mask 07777 takes in the setuid, setgid and sticky bits, so a folder with mode 02700 is
  // also brought to 0700. The change goes through the open descriptor, not the name, so it reaches
  // exactly the file checked above.
  if ((opened.st_mode & 07777) != mode) {
    fchmod(fd.get(), mode);
  }
  // The data folder is depth 0. A folder at depth 8 still gets its own mode, but its entries are
  // not visited.
  if (!S_ISDIR(opened.st_mode) || depth >= kMaxPrivateDepth) {
    return;
  }
  // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate leaves
  // `fd` open as the base for the entries' openat calls and for UniqueFd to close.
  const int listing = dup(fd.get());
  DIR* folder = listing < 0 ? nullptr : fdopendir(listing);
  if (folder == nullptr) {
    // When fdopendir fails, the duplicate still belongs to this function.
    if (listing >= 0) {
      close(listing);
    }
    return;
  }
  while (const dirent* entry = readdir(folder)) {
    // Following ".." would climb out of the data folder and change its parent.
    if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") {
      make_private_at(fd.get(), entry->d_name, depth + 1);
    }
  }
  closedir(folder);
}

// The data folder holds the store, the sealed keys and the log: whatever
// made it or a file in it (an installer, a restore, another umask), only
// root may read them.
void make_private(const fs::path& data_folder) {
  // AT_FDCWD lets the top call take a whole path: an absolute one ignores it, a relative one
  // starts at the working directory.
  make_private_at(AT_FDCWD, data_folder.c_str(), 0);
}

// The start's steps up to the time source; the first failure ends it.
tl::expected<Started, std::string> open_everything(const ServiceEnvironment& environment) {
  const AgentPaths& paths = environment.paths;
  auto install_folder = install_folder_of(environment.executable);
  if (!install_folder) {
    return tl::make_unexpected(install_folder.error());
  }
  // Comes before make_private, so a secrets folder inside the data folder is there to be walked,
  // even on a first start.
  if (auto made = tarnwick_platform::create_folders(paths.secrets_folder(), 0700); !made) {
    return tl::make_unexpected(made.error());
  }
  make_private(paths.data_folder);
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

// The closure holds copies of the paths and a handler with its own shares, since the detached
// thread may outlive `started`, a local of the service main.
void start_ipc_thread(const ServiceEnvironment& environment, const Started& started,
                      std::shared_ptr<const SharedAgentStatus> status) {
  std::thread([socket = environment.paths.socket_path, install = started.install_folder,
               handler = request_handler(started.core, environment.clock, std::move(status))] {
    ipc_thread(socket, install, handler);
  }).detach();
}

// A failure is only logged, so the caller carries on: the periodic thread tries again an interval
// later, and the stop continues.
void checkpoint_now(ServiceCore& core) {
  if (auto done = core.checkpoint(); !done) {
    log_error(kTarget, "cannot write the store's log into its file", {{"error", done.error()}});
  }
}

void start_checkpoint_thread(std::shared_ptr<ServiceCore> core, std::chrono::milliseconds interval,
                             ShutdownFlag shutdown) {
  std::thread([core = std::move(core), interval, shutdown = std::move(shutdown)] {
    auto next = std::chrono::steady_clock::now() + interval;
    while (!*shutdown) {
      // Sleeps in slices of at most 300 ms so that the stop flag is noticed soon. With 60 s left
      // it sleeps 300 ms, with 100 ms left it sleeps 100 ms, and a due time already past is raised
      // to zero.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          kShutdownPoll, std::max<std::chrono::steady_clock::duration>(
                             next - std::chrono::steady_clock::now(), {})));
      // The flag is tested again after the sleep, so a stop during it leaves the last checkpoint
      // to the service main.
      if (std::chrono::steady_clock::now() >= next && !*shutdown) {
        checkpoint_now(*core);
        // Counted from the end of the checkpoint, so a slow one never makes the next due at once.
        next = std::chrono::steady_clock::now() + interval;
      }
    }
  }).detach();
}

void start_sync_thread(const ServiceEnvironment& environment, const Started& started,
                       std::shared_ptr<SharedAgentStatus> status, const ShutdownFlag& shutdown,
                       SyncWakeReceiver wake) {
  std::thread([core = started.core, clock = environment.clock, status = std::move(status),
               shutdown, wake = std::move(wake)] {
    sync_thread(*core, *status, *shutdown, wake, *clock);
  }).detach();
}

void start_family_thread(const ServiceEnvironment& environment, const Started& started,
                         const ShutdownFlag& shutdown) {
  if (environment.run_family) {
    // std::thread stores its own copies of the function, the core handle and the flag, so nothing
    // here refers back to `environment`.
    std::thread(environment.run_family, started.core, shutdown).detach();
  }
}

void start_lan_thread(const ServiceEnvironment& environment, const Started& started,
                      const ShutdownFlag& shutdown, SyncWakeSender wake) {
  if (environment.start_mdns) {
    // The closure is mutable because it moves the sender out. Without a responder the sender is
    // dropped here, and the sync thread then runs on its timed waits alone.
    std::thread([core = started.core, clock = environment.clock, start = environment.start_mdns,
                 shutdown, wake = std::move(wake)]() mutable {
      lan_discovery_thread(*core, *clock, start, *shutdown, std::move(wake));
    }).detach();
  }
}

void wait_for_shutdown(const std::atomic<bool>& shutdown) {
  while (!shutdown) {
    std::this_thread::sleep_for(kShutdownPoll);
  }
}

}  // namespace

Tick clock_tick(ServiceCore& core, const tarnwick_platform::Clock& clock) {
  // Both clocks are read together before the core is called, so the pair describes nearly the same
  // moment.
  int64_t wall_ms = clock.wall_ms();
  int64_t tick_ms = clock.tick_ms();
  int64_t now_ms = core.trusted_now_ms(wall_ms, tick_ms);
  return {now_ms, clock.utc_offset_minutes()};
}

void check_downtime_gap(ServiceCore& core, const fs::path& alive_file,
                        const tarnwick_platform::Clock& clock) {
  if (downtime_since_heartbeat(alive_file, clock)) {
    // The event carries the time of this start, not the time the agent stopped.
    core.record_service_stopped(clock_tick(core, clock).now_ms);
  }
}

std::string ipc_request_task(ServiceCore& core, const tarnwick_platform::Clock& clock,
                             const SharedAgentStatus& status, std::string_view line) {
  tarnwick_core::AgentStatus agent = status.copy();
  Tick tick = clock_tick(core, clock);
  // handle_request overwrites the string it is given, which cannot be done through the read-only
  // `line`, so it gets a writable copy.
  std::string wiped_after_use(line);
  return core.handle_request(tick.now_ms, tick.utc_offset_minutes, std::move(agent),
                             wiped_after_use);
}

tarnwick_platform::LocalLineServer::Handler request_handler(
    std::shared_ptr<ServiceCore> core, std::shared_ptr<const tarnwick_platform::Clock> clock,
    std::shared_ptr<const SharedAgentStatus> status) {
  // The handler owns shares of all three objects, so they live as long as any copy of it.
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
  auto wake = new_sync_wake();
  // The two ends of the wake channel part here: the receiver goes to the sync thread, the sender
  // to the LAN thread.
  start_sync_thread(environment, *started, status, shutdown, std::move(wake.second));
  start_lan_thread(environment, *started, shutdown, std::move(wake.first));
  start_family_thread(environment, *started, shutdown);
  start_ipc_thread(environment, *started, status);
  start_checkpoint_thread(started->core, environment.checkpoint_interval, shutdown);
  if (environment.run_loop) {
    environment.run_loop(*started->core, *status, *shutdown);
  } else {
    wait_for_shutdown(*shutdown);
  }
  // The threads that still hold the core are never waited for, but the
  // peer endpoint's would serve peers while the process ends.
  started->core->peer_net_stop();
  // The process ends without closing the store, which would have done this.
  checkpoint_now(*started->core);
  tarnwick_platform::notify_stopping();
}

}  // namespace tarnwick_agent
