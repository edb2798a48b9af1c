// Runs the mDNS responder for the tests inside a network namespace:
//   mdns_probe announce <instance> <port> <seconds>
//   mdns_probe browse <seconds>     (prints "<full name> <address> <port>")
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/mdns.h"

namespace {

constexpr const char* kType = "_twk._udp.local.";

int announce(const std::string& instance, int port, int seconds) {
  auto mdns = tarnwick_platform::start_mdns_responder();
  if (!mdns) {
    std::fprintf(stderr, "start: %s\n", mdns.error().c_str());
    return 1;
  }
  // The host name is made from the instance, so "abc" is announced on "abc.local."; the cast keeps
  // the low 16 bits of the port, so 47800 passes unchanged.
  tarnwick_platform::MdnsAnnouncement announcement{instance, kType, instance + ".local.",
                                                   static_cast<uint16_t>(port)};
  if (auto done = (*mdns)->announce(announcement); !done) {
    std::fprintf(stderr, "announce: %s\n", done.error().c_str());
    return 1;
  }
  std::printf("announced\n");
  // Output to a pipe or file is held in a buffer, so without the flush a reader would see nothing
  // until the sleep is over.
  std::fflush(stdout);
  // The process has to stay alive to answer queries: main returns right after this sleep, and the
  // announcement ends with it.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}

int browse(int seconds) {
  auto mdns = tarnwick_platform::start_mdns_responder();
  if (!mdns) {
    std::fprintf(stderr, "start: %s\n", mdns.error().c_str());
    return 1;
  }
  if (auto started = (*mdns)->browse(kType); !started) {
    std::fprintf(stderr, "browse: %s\n", started.error().c_str());
    return 1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    // The short wait lets the loop look at the clock again about every 200 ms, even on a silent
    // network.
    auto result = (*mdns)->next_result(std::chrono::milliseconds(200));
    if (!result || result->kind != tarnwick_platform::MdnsResult::Kind::kResolved) continue;
    for (const auto& address : result->addresses) {
      std::printf("%s %s %u\n", result->full_name.c_str(), address.c_str(), result->port);
      // A test polls the file this output goes to while the program still runs, so a line must not
      // wait in the buffer.
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "announce" && argc == 5) return announce(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (verb == "browse" && argc == 3) return browse(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: mdns_probe announce <instance> <port> <seconds> | browse <seconds>\n");
  return 2;
}
