// A stand-in for the app in tests: starts anew with the app's kept
// variables and makes itself non-dumpable as the app does, loads the library
// named by the optional third argument, connects to the socket named by the
// first argument, sends the second argument, closes its sending side and
// prints everything the server answers until it closes the connection.
// Given "--as-started" first, it keeps the environment it was started with,
// so that tests can show what the agent makes of one.

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "platform/app_environment.h"
#include "platform/local_socket.h"
#include "platform/self_protection.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--as-started") {
    argv[1] = argv[0];
    --argc;
    ++argv;
  } else if (auto started = tarnwick_platform::run_with_kept_environment(argv); !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  tarnwick_platform::forbid_debugging_by_own_user();
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s [--as-started] <socket> <text> [library]\n", argv[0]);
    return 2;
  }
  if (argc == 4 && dlopen(argv[3], RTLD_NOW) == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto connected = tarnwick_platform::connect_local(argv[1]);
  if (!connected) {
    std::fprintf(stderr, "%s\n", connected.error().c_str());
    return 1;
  }
  int fd = connected->get();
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
    // Out at once: a leak check that cannot run (under a tracer) ends the
    // program without flushing.
    std::fflush(stdout);
  }
  return 0;
}
