/*
 * Sends one line to a local stream socket and collects the answer, passing each failure up as
 * text. The steps run in a fixed order: connect with retries, compare the peer's uid, write, read.
 * Only connecting is retried; an error in a later step ends the exchange, so a request is not sent
 * twice. The functions share no state beyond the descriptor handed from one to the next.
 */
#include "platform/agent_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace tarnwick_platform {
namespace {

std::string system_error_text(int error) {
  return std::system_category().message(error);
}

// Closes the connection on every path out of the exchange.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// One connection attempt: the fd of a connected socket, or the error text.
tl::expected<int, std::string> connect_once(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because the last byte must stay zero to end the
  // string; the zeroed struct supplies that byte.
  if (path.size() >= sizeof(address.sun_path)) {
    return tl::unexpected(std::string("socket path too long: ") + path);
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return tl::unexpected(system_error_text(errno));
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // The text is taken before close, which may overwrite errno.
    std::string text = system_error_text(errno);
    ::close(fd);
    return tl::unexpected(std::move(text));
  }
  return fd;
}

// The kernel fills in the peer's credentials, so the server cannot choose the uid compared here.
tl::expected<void, std::string> check_server_user(int fd, uid_t expected) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return tl::unexpected(system_error_text(errno));
  }
  if (peer.uid != expected) {
    return tl::unexpected("the agent socket is served by uid " + std::to_string(peer.uid) +
                          ", not uid " + std::to_string(expected) + ": refused");
  }
  return {};
}

tl::expected<int, std::string> connect_with_retries(const AgentSocket& socket) {
  // Survives into the result only when `attempts` is zero or less and the loop body does not run.
  std::string last_error = "no attempt made";
  for (int attempt = 0; attempt < socket.attempts; ++attempt) {
    auto fd = connect_once(socket.path);
    if (fd) {
      return fd;
    }
    last_error = std::move(fd.error());
    if (socket.sleep) {
      socket.sleep(socket.retry_delay);
    } else {
      std::this_thread::sleep_for(socket.retry_delay);
    }
  }
  return tl::unexpected("the service does not answer: " + last_error);
}

tl::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop drops what was written and sends the rest.
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process.
    ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      return tl::unexpected(system_error_text(errno));
    }
    if (written == 0) {
      return tl::unexpected(std::string("the agent socket accepted no bytes"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

tl::expected<std::string, std::string> read_reply_line(int fd) {
  std::string reply;
  char buffer[8192];
  while (reply.size() < kMaxAgentReplyBytes) {
    // Capping each read keeps the reply within the limit: with 262000 bytes held, at most 144 more
    // are asked for.
    std::size_t room = std::min(sizeof(buffer), kMaxAgentReplyBytes - reply.size());
    ssize_t got = ::recv(fd, buffer, room, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // A reset means the agent closed its end: the stream is over.
    if (got == 0 || (got < 0 && (errno == ECONNRESET || errno == EPIPE))) {
      break;
    }
    if (got < 0) {
      return tl::unexpected(system_error_text(errno));
    }
    auto size = static_cast<std::size_t>(got);
    if (const void* newline = std::memchr(buffer, '\n', size)) {
      // Whatever follows the line feed is not part of the reply.
      reply.append(buffer, static_cast<const char*>(newline) - buffer + 1);
      break;
    }
    reply.append(buffer, size);
  }
  // Without a line feed at the end, the stream closed early or the limit was reached; a peer that
  // closes at once gives an empty string, not an error.
  return reply;
}

}  // namespace

tl::expected<std::string, std::string> exchange_agent_line(const AgentSocket& socket,
                                                           std::string_view line) {
  auto fd = connect_with_retries(socket);
  if (!fd) {
    return tl::unexpected(std::move(fd.error()));
  }
  UniqueFd connection(*fd);
  if (auto checked = check_server_user(connection.get(), socket.server_uid); !checked) {
    return tl::unexpected(std::move(checked.error()));
  }
  if (auto written = write_all(connection.get(), line); !written) {
    return tl::unexpected(std::move(written.error()));
  }
  return read_reply_line(connection.get());
}

}  // namespace tarnwick_platform
