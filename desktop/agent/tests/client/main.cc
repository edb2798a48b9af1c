// A stand-in for the app in tests: connects to the socket named by the first
// argument, sends the second argument, closes its sending side and prints
// everything the server answers until it closes the connection.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <socket> <text>\n", argv[0]);
    return 2;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  std::string_view text = argv[2];
  while (!text.empty()) {
    ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  shutdown(fd, SHUT_WR);
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    std::fwrite(buffer, 1, static_cast<size_t>(n), stdout);
  }
  close(fd);
  return 0;
}
