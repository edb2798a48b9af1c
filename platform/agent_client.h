// Client side of the agent's local socket: one request line out, one reply
// line back, one connection per request.
//
// The client checks who serves the socket before it writes anything: PINs and
// passwords travel on it, so a server that does not run as the expected user
// (root for the real agent) is refused.
//
// Every call blocks its thread for the whole exchange; run it off any event
// loop. Safe to call from several threads at once.

#ifndef TARNWICK_PLATFORM_AGENT_CLIENT_H_
#define TARNWICK_PLATFORM_AGENT_CLIENT_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tarnwick_platform {

// The most bytes of a reply line the client takes, its line feed included.
inline constexpr std::size_t kMaxAgentReplyBytes = 262144;

// Where the agent listens and how the client reaches it.
struct AgentSocket {
  std::string path = "/run/tarnwick/agent.sock";
  // The user the listening process must run as.
  uid_t server_uid = 0;
  int attempts = 5;
  std::chrono::milliseconds retry_delay{100};
  // Sleeps between failed attempts; tests replace it to count the sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Connects (up to `socket.attempts` times, sleeping `retry_delay` after each
// failure), writes `line` whole, and returns the bytes read back: up to and
// including the first line feed, up to the end of the stream, or the first
// kMaxAgentReplyBytes bytes, whichever comes first. Failures are texts; a
// server that cannot be reached gives "the service does not answer: " and the
// last attempt's error.
tl::expected<std::string, std::string> exchange_agent_line(const AgentSocket& socket,
                                                           std::string_view line);

}  // namespace tarnwick_platform

#endif  // TARNWICK_PLATFORM_AGENT_CLIENT_H_
