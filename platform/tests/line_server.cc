/*
 * Accepts connections on a background thread and passes them to a handler one after another. The
 * calls go listen(), serve(), stop(); the destructor repeats stop(), which does no harm the second
 * time. Both threads use listener_, so it stays open until the thread has been joined.
 */
#include "platform/tests/line_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tarnwick_platform {

LineServer::LineServer() {
  char folder[] = "/tmp/twk-line-server-XXXXXX";
  // mkdtemp writes the final name over the X characters, hence the writable array.
  folder_ = ::mkdtemp(folder);
  path_ = folder_ + "/agent.sock";
}

LineServer::~LineServer() {
  stop();
  if (listener_ >= 0) {
    ::close(listener_);
  }
  std::filesystem::remove_all(folder_);
}

void LineServer::listen() {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path_.c_str());
  ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener_, 16), 0);
}

void LineServer::serve(std::function<void(int fd)> handler, bool once) {
  thread_ = std::thread([this, handler = std::move(handler), once] {
    do {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) {
        return;
      }
      handler(client);
      ::close(client);
    } while (!once);
  });
}

void LineServer::stop() {
  // Shutting the listener down wakes a blocked accept with an error, which ends the thread's loop.
  if (listener_ >= 0) {
    ::shutdown(listener_, SHUT_RDWR);
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string read_line(int fd) {
  std::string line;
  char c;
  // Reading single bytes leaves whatever follows the line feed in the socket for the next call.
  while (::recv(fd, &c, 1, 0) == 1) {
    line.push_back(c);
    if (c == '\n') {
      break;
    }
  }
  return line;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take part of the data. MSG_NOSIGNAL turns a vanished peer into an error instead
    // of a signal that would end the process.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace tarnwick_platform
