#include "desktop/agent/ipc_server.h"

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
  auto executable = tarnwick_platform::process_executable(credentials->pid);
  if (!executable) {
    return false;
  }
  bool same_file = executable->native() == expected_client.native();
  bool signed_by_us = signer_display_name(*executable) == std::string(kOwnSigner);
  return same_file && signed_by_us;
}

LocalLineServer::Admission installed_app_admission(const fs::path& install_folder) {
  return [expected = expected_client_path(install_folder)](int socket_fd) {
    if (client_is_trusted(socket_fd, expected)) {
      return true;
    }
    log_warn("tarnwick_agent::ipc_server", "untrusted IPC client rejected");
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
