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
// Any local user can connect, so the server bounds what connections cost:
// one thread waits on every socket at once (an idle connection holds a
// descriptor and a few hundred bytes, no thread); clients are accepted one
// at a time there and the admission check runs there; over
// `max_connections` a new connection is closed at once, and served again
// once others end; input buffered across all connections stays within
// `max_buffered_bytes` (the connection that would pass it is closed); when
// the process runs out of descriptors, accepting pauses briefly instead of
// failing. Lines are answered by a fixed pool of worker threads, so handlers
// of different connections run at the same time and must be safe to call
// concurrently.

#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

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

// What a LocalLineServer may hold at once.
struct LineServerLimits {
  size_t max_connections = 16384;
  size_t max_buffered_bytes = 64 * 1024 * 1024;  // input not yet answered, all connections
  size_t workers = 4;
  std::chrono::milliseconds accept_pause{100};  // after running out of descriptors
};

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
  // file at the path, is an error, and so is a pool without any worker.
  static tl::expected<std::unique_ptr<LocalLineServer>, std::string> listen(
      const std::filesystem::path& socket_path, Admission admission, Handler handler,
      LineServerLimits limits = {});

  ~LocalLineServer();
  LocalLineServer(const LocalLineServer&) = delete;
  LocalLineServer& operator=(const LocalLineServer&) = delete;

  // Serves clients until waiting for them fails (the error is returned) or
  // stop() is called (success is returned). Every connection ends with it.
  tl::expected<void, std::string> serve();

  // Ends serve() and waits for the workers, so no handler runs once it
  // returns. Safe to call from any thread but a worker, also more than once.
  void stop();

 private:
  struct Connection;
  struct Request {
    uint64_t connection;
    std::shared_ptr<UniqueFd> socket;
    std::string line;
  };
  struct Reply {
    uint64_t connection;
    bool failed;         // the handler or the write failed: the connection ends
    std::string unsent;  // what the socket did not take at once
  };

  LocalLineServer(UniqueFd listener, UniqueFd wake, UniqueFd poller, Admission admission,
                  Handler handler, LineServerLimits limits);
  tl::expected<void, std::string> start_workers();
  void work();

  // The serving thread's own steps; only serve() calls them.
  tl::expected<void, std::string> accept_clients();
  void take_client(UniqueFd socket);
  void on_ready(uint64_t key, uint32_t events);
  void read_from(Connection& connection);
  void answer_next_line(Connection& connection);
  void write_reply(Connection& connection);
  void deliver_replies();
  void watch(Connection& connection, uint32_t events);
  void recount(Connection& connection);
  void close_connection(uint64_t key);
  void close_all();

  UniqueFd listener_;
  UniqueFd wake_;    // an eventfd: stop() and finished replies end the wait
  UniqueFd poller_;  // the epoll instance
  Admission admission_;
  Handler handler_;
  LineServerLimits limits_;
  std::atomic<bool> stopping_{false};

  // Connections, by a key that is never reused; the serving thread's alone.
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  uint64_t next_key_ = 2;  // 0 and 1 stand for the listener and the wake
  size_t buffered_bytes_ = 0;
  std::optional<std::chrono::steady_clock::time_point> accept_paused_until_;

  std::mutex work_mutex_;
  std::condition_variable work_ready_;
  std::deque<Request> requests_;
  std::vector<Reply> replies_;
  std::vector<std::thread> workers_;
  std::mutex stop_mutex_;
};

}  // namespace tarnwick_platform
