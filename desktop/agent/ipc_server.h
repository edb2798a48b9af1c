#pragma once

// The agent's request socket: only the installed app is served.
//
// A client is admitted when the process that connected (its credentials are
// read per connection) runs exactly the file "tarnwick-app" of the agent's
// install folder, and that file carries the agent's own signer. Paths are
// compared byte for byte, since Linux paths are case-sensitive; a program
// whose file was deleted or replaced after it started is not admitted. Every
// refused client is logged once and closed without a reply.

#include <filesystem>
#include <string>

#include "platform/local_socket.h"

namespace tarnwick_agent {

// The app's program in the install folder.
std::filesystem::path expected_client_path(const std::filesystem::path& install_folder);

// Whether the process behind `socket_fd` is the app at `expected_client`.
bool client_is_trusted(int socket_fd, const std::filesystem::path& expected_client);

// The server's admission check: client_is_trusted, logging each refusal as
// WARN "untrusted IPC client rejected".
tarnwick_platform::LocalLineServer::Admission installed_app_admission(
    const std::filesystem::path& install_folder);

// Body of the IPC thread: serves `socket_path` with `handler` (one request
// line in, one reply line out) until the server fails, logs ERROR "IPC server
// down" with the failure, and returns. Nothing starts it again.
void ipc_thread(const std::filesystem::path& socket_path,
                const std::filesystem::path& install_folder,
                tarnwick_platform::LocalLineServer::Handler handler);

}  // namespace tarnwick_agent
