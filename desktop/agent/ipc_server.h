#pragma once

// The agent's request socket: only the installed app is served.
//
// A client is admitted when the process that connected (examined per
// connection, see platform/peer_process.h) runs exactly the file
// "tarnwick-app" of the agent's install folder, and that file is signed by
// the agent's own signer (desktop/agent/signer.h). Paths are compared byte
// for byte, since Linux paths are case-sensitive; a program whose file was
// deleted or replaced after it started is not admitted. The path a process
// shows is only what its own mounts make of it, so the file it runs must
// also be the installed file itself (device and inode), and the process must
// see the agent's own mounts and run in the agent's own user namespace (in a
// namespace of its own, its user could attach to it whatever it does).
//
// The genuine file can still run foreign code, so the process must also run
// only its own: it is not traced, it was started with the app's own kept
// variables alone (platform/app_environment.h: no loader, module or
// inspector variable, nor any other), and every file it maps executable is
// one only root can change. The app makes itself non-dumpable as it starts,
// so its own user cannot attach to it or write its memory later. Refused
// clients are closed without a reply and logged at most once a minute, with
// their count.
//
// What these checks cannot see: a process that changes itself before it
// connects, once foreign code runs in it (a preloaded library that erases
// its variables and its mapping, or a tracer that attached before the app
// made itself non-dumpable and left before it connected), and a process
// that connects and only then runs the app.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/agent/signer.h"
#include "platform/clock.h"
#include "platform/local_socket.h"

namespace tarnwick_agent {

// The app's program in the install folder.
std::filesystem::path expected_client_path(const std::filesystem::path& install_folder);

// Whether the process behind `socket_fd` is the app at `expected_client`,
// running only its own code; `signers` caches the signature checks.
bool client_is_trusted(int socket_fd, const std::filesystem::path& expected_client,
                       SignerCache& signers);

// How often at most a refusal is logged.
inline constexpr std::chrono::milliseconds kRejectionLogInterval = std::chrono::minutes(1);

// The server's admission check: client_is_trusted. A refusal is logged as
// WARN "untrusted IPC client rejected" with the field `count`, the refusals
// since the last such line, this one included; refusals within
// kRejectionLogInterval of that line (on `clock`'s tick count) only count
// until that interval ends, when their line is written.
tarnwick_platform::LocalLineServer::Admission installed_app_admission(
    const std::filesystem::path& install_folder,
    std::shared_ptr<const tarnwick_platform::Clock> clock =
        std::make_shared<tarnwick_platform::SystemClock>());

// Body of the IPC thread: serves `socket_path` with `handler` (one request
// line in, one reply line out) until the server fails, logs ERROR "IPC server
// down" with the failure, and returns. Nothing starts it again.
void ipc_thread(const std::filesystem::path& socket_path,
                const std::filesystem::path& install_folder,
                tarnwick_platform::LocalLineServer::Handler handler);

}  // namespace tarnwick_agent
