#pragma once

// A local request server on a Unix stream socket, and what it can learn about
// the process on the other end of a connection.
//
// Framing: a request is one line of UTF-8 ending with "\n" (a "\r" just
// before it is dropped); every line, the empty one included, is answered in
// order with the handler's reply and "\n". A connection may carry any number
// of lines; the next line is read only after the previous reply is written.
// Over its whole life a connection is read for at most kInputAllowance bytes:
// a line cut there is handled as the last one, and then the connection ends.
// A line that is not valid UTF-8 ends the connection without a reply.
//
// Clients are accepted one at a time on the thread that runs serve(); the
// admission check runs there. Each admitted connection is served on a thread
// of its own, so handlers of different connections run at the same time and
// must be safe to call concurrently.

#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>

#include "platform/unique_fd.h"

namespace tarnwick_platform {

// Who opened a connection, as the kernel recorded it when the client
// connected (SO_PEERCRED).
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

tl::expected<PeerCredentials, std::string> peer_credentials(int socket_fd);

// The executable a process runs, as /proc/<pid>/exe names it. Nothing when
// it cannot be read, or when the file was deleted or replaced since the
// process started (the kernel then appends " (deleted)"): such a path no
// longer names the file that runs.
std::optional<std::filesystem::path> process_executable(pid_t pid);

// The address of the socket file at `path`; an error when it does not fit.
tl::expected<sockaddr_un, std::string> unix_socket_address(const std::filesystem::path& path);

// A new stream socket connected to the server at `path`.
tl::expected<UniqueFd, std::string> connect_local(const std::filesystem::path& path);

class LocalLineServer {
 public:
  static constexpr size_t kReadBuffer = 8192;
  static constexpr size_t kInputAllowance = 4 * 1024 * 1024;

  // Answers one request line (without its line end) with one reply (without
  // its line end).
  using Handler = std::function<std::string(std::string_view line)>;
  // Decides whether a freshly accepted connection is served; a refused
  // connection is closed without a byte written.
  using Admission = std::function<bool(int socket_fd)>;

  // Binds `socket_path` (mode 0666) in its folder, which is created if
  // missing and given mode 0755. A stale socket left by an earlier run is
  // replaced; a socket on which another server still listens, or any other
  // file at the path, is an error.
  static tl::expected<std::unique_ptr<LocalLineServer>, std::string> listen(
      const std::filesystem::path& socket_path, Admission admission, Handler handler);

  ~LocalLineServer();
  LocalLineServer(const LocalLineServer&) = delete;
  LocalLineServer& operator=(const LocalLineServer&) = delete;

  // Accepts clients until accepting fails (the error is returned) or stop()
  // is called (success is returned).
  tl::expected<void, std::string> serve();

  // Ends serve() and every open connection, and waits for their threads.
  // Safe to call from any thread, also more than once.
  void stop();

 private:
  struct Connection;

  LocalLineServer(UniqueFd listener, UniqueFd wake, Admission admission, Handler handler);
  void start_connection(UniqueFd socket);
  void join_finished_connections();

  UniqueFd listener_;
  UniqueFd wake_;  // an eventfd that ends the wait for clients
  Admission admission_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::mutex connections_mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace tarnwick_platform
