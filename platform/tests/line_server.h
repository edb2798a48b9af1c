// A Unix socket server for tests of line clients: it listens in a temporary
// folder of its own and hands each accepted connection to the test's handler
// on its own thread, one connection at a time.

#ifndef TARNWICK_PLATFORM_TESTS_LINE_SERVER_H_
#define TARNWICK_PLATFORM_TESTS_LINE_SERVER_H_

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tarnwick_platform {

class LineServer {
 public:
  LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;
  // Stops serving and removes the folder.
  ~LineServer();

  const std::string& path() const { return path_; }

  // Binds and listens; clients can connect from then on.
  void listen();
  // Serves connections until stop(): each is handed to `handler`, then closed.
  // With `once`, serves only the first connection.
  void serve(std::function<void(int fd)> handler, bool once = false);
  // Stops accepting and waits until the connection being served is over.
  void stop();

 private:
  std::string folder_;
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
};

// Reads up to and including the first line feed, or to the end of the stream.
std::string read_line(int fd);
// Writes all of `bytes`, stopping quietly when the peer has gone.
void send_all(int fd, std::string_view bytes);

}  // namespace tarnwick_platform

#endif  // TARNWICK_PLATFORM_TESTS_LINE_SERVER_H_
