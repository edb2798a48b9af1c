#include "platform/local_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/line_framer.h"
#include "platform/system_error.h"
#include "platform/utf8.h"

namespace tarnwick_platform {

namespace fs = std::filesystem;

struct LocalLineServer::Connection {
  UniqueFd socket;
  std::thread thread;
  std::atomic<bool> finished{false};
};

namespace {

tl::unexpected<std::string> failure(const std::string& what, int err) {
  return tl::make_unexpected(what + ": " + system_error_text(err));
}

// Reads into the framer; false when the read failed.
bool read_into(int fd, LineFramer& framer) {
  char buffer[LocalLineServer::kReadBuffer];
  ssize_t n = 0;
  do {
    n = read(fd, buffer, framer.next_read_size(sizeof buffer));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return false;
  }
  framer.feed({buffer, static_cast<size_t>(n)});
  return true;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void serve_lines(int fd, const LocalLineServer::Handler& handler) {
  LineFramer framer(LocalLineServer::kInputAllowance);
  for (;;) {
    auto line = framer.next_line();
    if (!line) {
      if (framer.ended() || !read_into(fd, framer)) {
        return;
      }
      continue;
    }
    if (!line->empty() && line->back() == '\r') {
      line->pop_back();
    }
    if (!valid_utf8(*line)) {
      return;
    }
    std::string reply;
    try {
      reply = handler(*line);
    } catch (...) {
      return;  // a failed request ends its connection unanswered
    }
    reply.push_back('\n');
    if (!send_all(fd, reply)) {
      return;
    }
  }
}

// Clears the way for binding: a socket nobody listens on is a leftover of an
// earlier run; anything else at the path belongs to someone else.
tl::expected<void, std::string> clear_stale_socket(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? tl::expected<void, std::string>{} : failure(path.string(), errno);
  }
  if (!S_ISSOCK(st.st_mode)) {
    return tl::make_unexpected(path.string() + " exists and is not a socket");
  }
  if (connect_local(path)) {
    return tl::make_unexpected("another server is listening on " + path.string());
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return failure(path.string(), errno);
  }
  return {};
}

tl::expected<void, std::string> prepare_folder(const fs::path& folder) {
  if (mkdir(folder.c_str(), 0755) == 0) {
    // The umask may have narrowed the mode; clients must reach the socket.
    if (chmod(folder.c_str(), 0755) != 0) {
      return failure(folder.string(), errno);
    }
  } else if (errno != EEXIST) {
    return failure(folder.string(), errno);
  }
  return {};
}

bool transient_accept_error(int err) {
  return err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO;
}

}  // namespace

tl::expected<sockaddr_un, std::string> unix_socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof address.sun_path) {
    return tl::make_unexpected("socket path too long: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

tl::expected<UniqueFd, std::string> connect_local(const fs::path& path) {
  auto address = unix_socket_address(path);
  if (!address) {
    return tl::make_unexpected(address.error());
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() ||
      connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return failure(path.string(), errno);
  }
  return fd;
}

tl::expected<PeerCredentials, std::string> peer_credentials(int socket_fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    return failure("SO_PEERCRED", errno);
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

std::optional<fs::path> process_executable(pid_t pid) {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string& text = exe.native();
  if (error || text.empty() ||
      (text.size() >= kDeleted.size() &&
       text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)) {
    return std::nullopt;
  }
  return exe;
}

tl::expected<std::unique_ptr<LocalLineServer>, std::string> LocalLineServer::listen(
    const fs::path& socket_path, Admission admission, Handler handler) {
  auto address = unix_socket_address(socket_path);
  if (!address) {
    return tl::make_unexpected(address.error());
  }
  if (auto folder = prepare_folder(socket_path.parent_path()); !folder) {
    return tl::make_unexpected(folder.error());
  }
  if (auto cleared = clear_stale_socket(socket_path); !cleared) {
    return tl::make_unexpected(cleared.error());
  }
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) {
    return failure("socket", errno);
  }
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return failure(socket_path.string(), errno);
  }
  // Every local user may connect; the admission check decides who is served.
  if (chmod(socket_path.c_str(), 0666) != 0 || ::listen(listener.get(), SOMAXCONN) != 0) {
    return failure(socket_path.string(), errno);
  }
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    return failure("eventfd", errno);
  }
  return std::unique_ptr<LocalLineServer>(new LocalLineServer(
      std::move(listener), std::move(wake), std::move(admission), std::move(handler)));
}

LocalLineServer::LocalLineServer(UniqueFd listener, UniqueFd wake, Admission admission,
                                 Handler handler)
    : listener_(std::move(listener)),
      wake_(std::move(wake)),
      admission_(std::move(admission)),
      handler_(std::move(handler)) {}

LocalLineServer::~LocalLineServer() {
  stop();
}

tl::expected<void, std::string> LocalLineServer::serve() {
  while (!stopping_) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failure("poll", errno);
    }
    if (stopping_) {
      break;
    }
    UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) {
      if (transient_accept_error(errno)) {
        continue;
      }
      return failure("accept", errno);
    }
    join_finished_connections();
    if (admission_(client.get())) {
      start_connection(std::move(client));
    }
  }
  return {};
}

void LocalLineServer::start_connection(UniqueFd socket) {
  std::lock_guard lock(connections_mutex_);
  if (stopping_) {
    return;
  }
  auto connection = std::make_unique<Connection>();
  connection->socket = std::move(socket);
  Connection* raw = connection.get();
  raw->thread = std::thread([this, raw] {
    serve_lines(raw->socket.get(), handler_);
    // The descriptor stays open until the thread is joined, so stop() never
    // touches a number the system has handed out again.
    shutdown(raw->socket.get(), SHUT_RDWR);
    raw->finished = true;
  });
  connections_.push_back(std::move(connection));
}

void LocalLineServer::join_finished_connections() {
  std::lock_guard lock(connections_mutex_);
  connections_.remove_if([](const std::unique_ptr<Connection>& connection) {
    if (!connection->finished) {
      return false;
    }
    connection->thread.join();
    return true;
  });
}

void LocalLineServer::stop() {
  std::lock_guard lock(connections_mutex_);
  stopping_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = write(wake_.get(), &one, sizeof one);
  for (auto& connection : connections_) {
    shutdown(connection->socket.get(), SHUT_RDWR);
  }
  for (auto& connection : connections_) {
    connection->thread.join();
  }
  connections_.clear();
}

}  // namespace tarnwick_platform
