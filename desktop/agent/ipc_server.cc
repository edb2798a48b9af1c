#include "desktop/agent/ipc_server.h"

#include <cstdint>
#include <optional>

#include "desktop/agent/logger.h"
#include "desktop/agent/signer.h"

namespace tarnwick_agent {

namespace fs = std::filesystem;
using tarnwick_platform::LocalLineServer;

fs::path expected_client_path(const fs::path& install_folder) {
  return install_folder / "tarnwick-app";
}

bool client_is_trusted(int socket_fd, const fs::path& expected_client) {
  auto credentials = tarnwick_platform::peer_credentials(socket_fd);
  if (!credentials) {
    return false;
  }
  const pid_t pid = credentials->pid;
  auto executable = tarnwick_platform::process_executable(pid);
  if (!executable) {
    return false;
  }
  bool same_file = executable->native() == expected_client.native() &&
                   tarnwick_platform::process_runs_file(pid, expected_client) &&
                   tarnwick_platform::process_shares_mount_namespace(pid);
  bool signed_by_us = signer_display_name(*executable) == std::string(kOwnSigner);
  return same_file && signed_by_us;
}

namespace {

// Counts refusals and logs them at most once per interval, so a flood of
// connections costs a line a minute and not a line each.
class RejectionLog {
 public:
  explicit RejectionLog(std::shared_ptr<const tarnwick_platform::Clock> clock)
      : clock_(std::move(clock)) {}

  void note() {
    const int64_t now_ms = clock_->tick_ms();
    ++unlogged_;
    if (last_line_ms_ && now_ms - *last_line_ms_ < kRejectionLogInterval.count()) {
      return;
    }
    log_warn("tarnwick_agent::ipc_server", "untrusted IPC client rejected",
             {{"count", std::to_string(unlogged_)}});
    unlogged_ = 0;
    last_line_ms_ = now_ms;
  }

 private:
  std::shared_ptr<const tarnwick_platform::Clock> clock_;
  uint64_t unlogged_ = 0;
  std::optional<int64_t> last_line_ms_;
};

}  // namespace

LocalLineServer::Admission installed_app_admission(
    const fs::path& install_folder, std::shared_ptr<const tarnwick_platform::Clock> clock) {
  auto rejections = std::make_shared<RejectionLog>(std::move(clock));
  return [expected = expected_client_path(install_folder), rejections](int socket_fd) {
    if (client_is_trusted(socket_fd, expected)) {
      return true;
    }
    rejections->note();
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
