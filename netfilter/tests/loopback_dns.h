// Test support on real loopback sockets: a scripted upstream DNS server on
// an address of 127/8 with a port the system chooses, and a one-shot client.
#ifndef TARNWICK_NETFILTER_TESTS_LOOPBACK_DNS_H_
#define TARNWICK_NETFILTER_TESTS_LOOPBACK_DNS_H_

#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netfilter/dns_message.h"

namespace tarnwick_netfilter::testing {

// Answers A and AAAA questions: a name gets one record with TTL 3600 whose
// IPv4 address ends in `octet`; "restrict.video.example" gets a CNAME to
// "edge.video.example" and two A records (.7 and .8), all with TTL 300.
class FakeUpstream {
 public:
  enum class Mode {
    kAnswer,
    kSilent,
    kElevenBytes,    // the first 11 bytes of the answer
    kOtherId,        // the answer under another id
    kFromElsewhere,  // the answer from another port of the same address
    // Before the answer: a copy from another port, one under another id and
    // 5,000 bytes from another port, as someone sweeping the ports sends.
    kJunkFirst,
    // Before each answer, the answer last sent to the same port again, as a
    // late or repeated answer to an earlier query reaches a reused socket.
    kRepeatsEarlierAnswer,
  };

  // Where a query came from and the id it carried.
  struct Asked {
    std::uint16_t port = 0;
    std::uint16_t id = 0;
  };

  FakeUpstream(const std::string& ip, Mode mode, std::uint8_t octet = 1);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  asio::ip::udp::endpoint endpoint() const { return endpoint_; }
  int queries() const { return queries_.load(); }
  std::vector<Asked> asked() const;

 private:
  void serve();
  Bytes answer_for(const Bytes& query) const;

  Mode mode_;
  std::uint8_t octet_;
  int fd_ = -1;
  int other_fd_ = -1;
  int stop_fd_ = -1;
  asio::ip::udp::endpoint endpoint_;
  std::atomic<int> queries_{0};
  mutable std::mutex mutex_;
  std::vector<Asked> asked_;
  std::map<std::uint16_t, Bytes> last_answer_to_port_;
  std::thread thread_;
};

// Sends `query` to `server` from a fresh socket and waits up to `wait` for
// one datagram; none when nothing came.
std::optional<Bytes> ask(const asio::ip::udp::endpoint& server, const Bytes& query,
                         std::chrono::milliseconds wait);

// Whether this machine can bind UDP on ::1 (some containers have no IPv6).
bool ipv6_loopback_available();

}  // namespace tarnwick_netfilter::testing

#endif  // TARNWICK_NETFILTER_TESTS_LOOPBACK_DNS_H_
