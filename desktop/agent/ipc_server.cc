#include "desktop/agent/ipc_server.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

#include "desktop/agent/counted_warning.h"
#include "desktop/agent/logger.h"
#include "desktop/agent/signer.h"
#include "platform/app_environment.h"
#include "platform/file_owner.h"
#include "platform/peer_process.h"

namespace tarnwick_agent {

namespace fs = std::filesystem;
using tarnwick_platform::LocalLineServer;

fs::path expected_client_path(const fs::path& install_folder) {
  return install_folder / "tarnwick-app";
}

namespace {

using tarnwick_platform::PeerProcess;

// The app starts anew with the kept variables alone, so any other one
// (the loader's LD_PRELOAD, a module list, an inspector's address, or one
// nobody has listed yet) was set by whoever started it some other way.
bool started_with_foreign_variables(const PeerProcess& process) {
  const auto environment = process.environment();
  return !environment ||
         !std::all_of(environment->begin(), environment->end(), [](const std::string& entry) {
           return tarnwick_platform::is_kept_variable(entry);
         });
}

// Code the process runs comes from a file that a user could have written.
bool maps_foreign_code(const PeerProcess& process) {
  const auto mappings = process.executable_mappings();
  return !mappings || std::any_of(mappings->begin(), mappings->end(), [](const auto& mapping) {
    // A file deleted since it was mapped (a library replaced by an
    // upgrade) has no folder left: the file itself must be root's.
    return mapping.deleted ? !mapping.only_root_could_write_file
                           : !tarnwick_platform::only_root_can_change(mapping.path);
  });
}

bool runs_only_its_own_code(const PeerProcess& process) {
  return process.tracer() == 0 && !started_with_foreign_variables(process) &&
         !maps_foreign_code(process);
}

}  // namespace

bool client_is_trusted(int socket_fd, const fs::path& expected_client, SignerCache& signers) {
  auto process = PeerProcess::of_socket(socket_fd);
  if (!process) {
    return false;
  }
  auto executable = process->executable();
  // Cheapest first: a flood of strangers is refused by the first test
  // that fails. The process is found still running last, so that every
  // answer was about the process that connected.
  return executable && executable->native() == expected_client.native() &&
         process->shares_mount_namespace() && process->shares_user_namespace() &&
         process->runs_file(expected_client) && runs_only_its_own_code(*process) &&
         signer_display_name(signers, *executable) == std::string(kOwnSigner) &&
         process->still_running();
}

namespace {

// A refusal has nothing to tell but that it happened.
struct Rejection {};

// Counts refusals and logs them at most once per interval, so a flood of
// connections costs a line a minute and not a line each.
using RejectionLog = CountedWarning<Rejection>;

void write_rejections(uint64_t count, const Rejection&, const std::vector<std::string>&) {
  log_warn("tarnwick_agent::ipc_server", "untrusted IPC client rejected",
           {{"count", std::to_string(count)}});
}

// The server's signer answers, for the life of the server.
struct GuardedSignerCache {
  std::mutex mutex;
  SignerCache cache;
};

}  // namespace

LocalLineServer::Admission installed_app_admission(
    const fs::path& install_folder, std::shared_ptr<const tarnwick_platform::Clock> clock) {
  auto rejections =
      std::make_shared<RejectionLog>(write_rejections, std::move(clock), kRejectionLogInterval);
  auto signers = std::make_shared<GuardedSignerCache>();
  return [expected = expected_client_path(install_folder), rejections, signers](int socket_fd) {
    std::unique_lock lock(signers->mutex);
    if (client_is_trusted(socket_fd, expected, signers->cache)) {
      return true;
    }
    rejections->note(Rejection{});
    return false;
  };
}

void ipc_thread(const fs::path& socket_path, const fs::path& install_folder,
                LocalLineServer::Handler handler) {
  auto server =
      LocalLineServer::listen(socket_path, installed_app_admission(install_folder), handler);
  tl::expected<void, std::string> served = tl::make_unexpected(server ? "" : server.error());
  if (server) {
    served = (*server)->serve();
  }
  log_error("tarnwick_agent::service", "IPC server down",
            {{"error", served ? std::string("the server stopped") : served.error()}});
}

}  // namespace tarnwick_agent
