#pragma once

// An mDNS responder and DNS-SD browser: announces services on the local
// network and reports the services of one type that others announce.
//
// `start_mdns_responder` runs an embedded responder (Avahi's core library,
// in process: no daemon needed) on a thread of its own. Every call is safe
// from any thread; browse results wait in a queue until `next_result` takes
// them. Tests of the code that uses it take `InMemoryMdns`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace tarnwick_platform {

// A service to announce. The responder publishes the host name with the
// addresses of the host's interfaces and keeps them current.
struct MdnsAnnouncement {
  std::string instance;      // "0123456789abcdef"
  std::string service_type;  // "_twk._udp.local."
  std::string host_name;     // "0123456789abcdef.local."
  uint16_t port = 0;
};

// One browse result. Only a resolved service carries a name, addresses and a
// port; the other kinds (a service found or removed, the search started or
// ended) carry nothing.
struct MdnsResult {
  enum class Kind { kResolved, kOther };
  Kind kind = Kind::kOther;
  std::string full_name;               // "0123456789abcdef._twk._udp.local."
  std::vector<std::string> addresses;  // as text, in the order they were found
  uint16_t port = 0;
};

class Mdns {
 public:
  virtual ~Mdns() = default;

  // Publishes `announcement`; fails with the responder's reason.
  virtual tl::expected<void, std::string> announce(const MdnsAnnouncement& announcement) = 0;

  // Withdraws the announcement with this full name (instance and type joined
  // by a dot); nothing happens when there is none.
  virtual void withdraw(const std::string& full_name) = 0;

  // Starts browsing for `service_type` ("_twk._udp.local.") and resolving
  // what is found.
  virtual tl::expected<void, std::string> browse(const std::string& service_type) = 0;

  // The next browse result, waiting at most `timeout`; none when none came.
  virtual std::optional<MdnsResult> next_result(std::chrono::milliseconds timeout) = 0;
};

// Starts the embedded responder, or says why it cannot run.
tl::expected<std::unique_ptr<Mdns>, std::string> start_mdns_responder();

}  // namespace tarnwick_platform
