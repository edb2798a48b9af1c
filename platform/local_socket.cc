#include "platform/local_socket.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/line_framer.h"
#include "platform/system_error.h"
#include "platform/utf8.h"

namespace tarnwick_platform {

namespace fs = std::filesystem;

struct LocalLineServer::Connection {
  Connection(uint64_t key, UniqueFd fd)
      : key(key), socket(std::make_shared<UniqueFd>(std::move(fd))), framer(kInputAllowance) {}

  uint64_t key;
  // Shared with the worker that writes a reply, so the descriptor stays
  // open until that worker is done with it.
  std::shared_ptr<UniqueFd> socket;
  LineFramer framer;
  size_t line_in_work = 0;  // bytes of the line a worker is answering
  size_t counted = 0;       // this connection's share of buffered_bytes_
  bool answering = false;   // a line is with a worker, or its reply is being written
  std::string reply;        // what remains to be written of the reply by this thread
  uint32_t watched = 0;     // the epoll events asked for; 0 when not registered
};

namespace {

constexpr uint64_t kListenerKey = 0;
constexpr uint64_t kWakeKey = 1;
constexpr int kMaxEvents = 256;
// Accepted in one go before the ready connections get their turn.
constexpr int kAcceptBatch = 64;

tl::unexpected<std::string> failure(const std::string& what, int err) {
  return tl::make_unexpected(what + ": " + system_error_text(err));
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

// A client that gave up before it was accepted, or a signal.
bool client_gone_error(int err) {
  return err == EINTR || err == ECONNABORTED || err == EPROTO;
}

// The process or the system is out of descriptors or memory for now; other
// connections ending make room again.
bool exhaustion_error(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Writes as much of `data` as the socket takes now; false when it failed.
bool send_some(int fd, std::string& data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && errno == EAGAIN;
    }
  }
  return true;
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
    const fs::path& socket_path, Admission admission, Handler handler, LineServerLimits limits) {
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
  UniqueFd poller(epoll_create1(EPOLL_CLOEXEC));
  if (!poller.valid()) {
    return failure("epoll", errno);
  }
  epoll_event listen_event{EPOLLIN, {.u64 = kListenerKey}};
  epoll_event wake_event{EPOLLIN, {.u64 = kWakeKey}};
  if (epoll_ctl(poller.get(), EPOLL_CTL_ADD, listener.get(), &listen_event) != 0 ||
      epoll_ctl(poller.get(), EPOLL_CTL_ADD, wake.get(), &wake_event) != 0) {
    return failure("epoll", errno);
  }
  std::unique_ptr<LocalLineServer> server(
      new LocalLineServer(std::move(listener), std::move(wake), std::move(poller),
                          std::move(admission), std::move(handler), limits));
  if (auto started = server->start_workers(); !started) {
    return tl::make_unexpected(started.error());
  }
  return server;
}

LocalLineServer::LocalLineServer(UniqueFd listener, UniqueFd wake, UniqueFd poller,
                                 Admission admission, Handler handler, LineServerLimits limits)
    : listener_(std::move(listener)),
      wake_(std::move(wake)),
      poller_(std::move(poller)),
      admission_(std::move(admission)),
      handler_(std::move(handler)),
      limits_(limits) {}

LocalLineServer::~LocalLineServer() {
  stop();
}

tl::expected<void, std::string> LocalLineServer::start_workers() {
  // Under a task limit fewer threads may be allowed than asked for: the
  // server runs with those it got, and fails only with none.
  std::string error;
  for (size_t i = 0; i < limits_.workers; ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      error = e.what();
      break;
    }
  }
  if (workers_.empty()) {
    return tl::make_unexpected("no thread for the requests: " + error);
  }
  return {};
}

void LocalLineServer::work() {
  std::unique_lock lock(work_mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || !requests_.empty(); });
    if (stopping_) {
      return;
    }
    Request request = std::move(requests_.front());
    requests_.pop_front();
    lock.unlock();
    // The reply is written from here, so it leaves even while the serving
    // thread is busy with other clients; what the socket does not take at
    // once goes back to the serving thread.
    Reply reply{request.connection, true, {}};
    try {
      reply.unsent = handler_(request.line);
      reply.unsent.push_back('\n');
      reply.failed = !send_some(request.socket->get(), reply.unsent);
    } catch (...) {
      // A failed request ends its connection unanswered.
    }
    // The line may carry a typed secret.
    explicit_bzero(request.line.data(), request.line.size());
    request.socket.reset();
    lock.lock();
    replies_.push_back(std::move(reply));
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(wake_.get(), &one, sizeof one);
  }
}

tl::expected<void, std::string> LocalLineServer::serve() {
  epoll_event events[kMaxEvents];
  tl::expected<void, std::string> result;
  while (!stopping_) {
    int timeout_ms = -1;
    if (accept_paused_until_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*accept_paused_until_ -
                                                               std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    const int ready = epoll_wait(poller_.get(), events, kMaxEvents, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      result = failure("epoll_wait", errno);
      break;
    }
    if (accept_paused_until_ && std::chrono::steady_clock::now() >= *accept_paused_until_) {
      accept_paused_until_.reset();
      epoll_event listen_event{EPOLLIN, {.u64 = kListenerKey}};
      epoll_ctl(poller_.get(), EPOLL_CTL_MOD, listener_.get(), &listen_event);
    }
    bool clients_waiting = false;
    for (int i = 0; i < ready && !stopping_; ++i) {
      if (events[i].data.u64 == kListenerKey) {
        clients_waiting = true;  // accepted once the connections had their turn
      } else {
        on_ready(events[i].data.u64, events[i].events);
      }
    }
    if (stopping_) {
      break;
    }
    if (clients_waiting) {
      if (auto accepted = accept_clients(); !accepted) {
        result = accepted;
        break;
      }
    }
  }
  close_all();
  return result;
}

void LocalLineServer::on_ready(uint64_t key, uint32_t events) {
  if (key == kWakeKey) {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t ignored = read(wake_.get(), &count, sizeof count);
    deliver_replies();
    return;
  }
  auto it = connections_.find(key);
  if (it == connections_.end()) {
    return;
  }
  Connection& connection = *it->second;
  // An event read before an earlier one in the same batch changed the
  // connection may be stale: a connection whose line is with a worker waits.
  if (!connection.answering) {
    read_from(connection);
  } else if (!connection.reply.empty() && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
    write_reply(connection);
  }
}

tl::expected<void, std::string> LocalLineServer::accept_clients() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (client.valid()) {
      take_client(std::move(client));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return {};
    }
    if (client_gone_error(errno)) {
      continue;
    }
    if (exhaustion_error(errno)) {
      // The client waits in the backlog; a level-triggered listener would
      // wake this loop at once, so it is left out of the wait for a while.
      accept_paused_until_ = std::chrono::steady_clock::now() + limits_.accept_pause;
      epoll_event nothing{0, {.u64 = kListenerKey}};
      epoll_ctl(poller_.get(), EPOLL_CTL_MOD, listener_.get(), &nothing);
      return {};
    }
    return failure("accept", errno);
  }
  return {};
}

void LocalLineServer::take_client(UniqueFd socket) {
  if (connections_.size() >= limits_.max_connections || !admission_(socket.get())) {
    return;  // closed without a byte written
  }
  const uint64_t key = next_key_++;
  auto connection = std::make_unique<Connection>(key, std::move(socket));
  watch(*connection, EPOLLIN);
  if (connection->watched == 0) {
    return;
  }
  Connection& added = *connections_.emplace(key, std::move(connection)).first->second;
  // A client usually sends its line right after connecting: reading it now
  // spares it a wait behind the other clients accepted in this round.
  read_from(added);
}

void LocalLineServer::watch(Connection& connection, uint32_t events) {
  if (connection.watched == events) {
    return;
  }
  epoll_event event{events, {.u64 = connection.key}};
  const int op = connection.watched == 0 ? EPOLL_CTL_ADD
                 : events == 0           ? EPOLL_CTL_DEL
                                         : EPOLL_CTL_MOD;
  if (epoll_ctl(poller_.get(), op, connection.socket->get(), &event) == 0) {
    connection.watched = events;
  }
}

void LocalLineServer::read_from(Connection& connection) {
  char buffer[kReadBuffer];
  const ssize_t n =
      read(connection.socket->get(), buffer, connection.framer.next_read_size(sizeof buffer));
  if (n < 0) {
    if (errno != EINTR && errno != EAGAIN) {
      close_connection(connection.key);
    }
    return;
  }
  connection.framer.feed({buffer, static_cast<size_t>(n)});
  explicit_bzero(buffer, static_cast<size_t>(n));
  recount(connection);
  if (buffered_bytes_ > limits_.max_buffered_bytes) {
    close_connection(connection.key);
    return;
  }
  answer_next_line(connection);
}

void LocalLineServer::answer_next_line(Connection& connection) {
  auto line = connection.framer.next_line();
  if (!line) {
    if (connection.framer.ended()) {
      close_connection(connection.key);
    } else {
      watch(connection, EPOLLIN);
    }
    return;
  }
  if (!line->empty() && line->back() == '\r') {
    line->pop_back();
  }
  if (!valid_utf8(*line)) {
    explicit_bzero(line->data(), line->size());
    close_connection(connection.key);
    return;
  }
  // Nothing more is read from the client until its reply is written.
  watch(connection, 0);
  connection.answering = true;
  connection.line_in_work = line->size();
  recount(connection);
  {
    std::lock_guard lock(work_mutex_);
    requests_.push_back({connection.key, connection.socket, std::move(*line)});
  }
  work_ready_.notify_one();
}

void LocalLineServer::deliver_replies() {
  std::vector<Reply> replies;
  {
    std::lock_guard lock(work_mutex_);
    replies.swap(replies_);
  }
  for (Reply& reply : replies) {
    auto it = connections_.find(reply.connection);
    if (it == connections_.end()) {
      continue;
    }
    Connection& connection = *it->second;
    connection.line_in_work = 0;
    recount(connection);
    if (reply.failed) {
      close_connection(connection.key);
      continue;
    }
    connection.reply = std::move(reply.unsent);
    write_reply(connection);
  }
}

void LocalLineServer::write_reply(Connection& connection) {
  if (!send_some(connection.socket->get(), connection.reply)) {
    close_connection(connection.key);
    return;
  }
  if (!connection.reply.empty()) {
    watch(connection, EPOLLOUT);
    return;
  }
  connection.answering = false;
  answer_next_line(connection);
}

void LocalLineServer::recount(Connection& connection) {
  buffered_bytes_ -= connection.counted;
  connection.counted = connection.framer.buffered() + connection.line_in_work;
  buffered_bytes_ += connection.counted;
}

void LocalLineServer::close_connection(uint64_t key) {
  auto it = connections_.find(key);
  if (it == connections_.end()) {
    return;
  }
  buffered_bytes_ -= it->second->counted;
  // Closing the descriptor also takes it out of the epoll set.
  connections_.erase(it);
}

void LocalLineServer::close_all() {
  connections_.clear();
  buffered_bytes_ = 0;
}

void LocalLineServer::stop() {
  std::lock_guard stopping(stop_mutex_);
  {
    std::lock_guard lock(work_mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = write(wake_.get(), &one, sizeof one);
  for (std::thread& worker : workers_) {
    if (worker.joinable()) {
      worker.join();
    }
  }
}

}  // namespace tarnwick_platform
