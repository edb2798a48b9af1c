/*
 * Runs a scripted DNS server on a background thread and offers a one-shot UDP client to query
 * servers with. The constructor opens the sockets and starts serve(), which records each query,
 * builds a reply in answer_for() and sends it as the mode demands. Tests read the counter and the
 * recorded queries while the thread runs, so the first is atomic and the second is under a mutex.
 * The destructor stops the thread before it closes any descriptor.
 */
#include "netfilter/tests/loopback_dns.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "netfilter/query_policy.h"
#include "netfilter/tests/dns_fixtures.h"

namespace tarnwick_netfilter::testing {
namespace {

// The caller owns the returned descriptor. With port 0 in `at` the system picks a port, and
// `bound`, if given, receives the address with that port.
int bound_socket(const asio::ip::udp::endpoint& at, asio::ip::udp::endpoint* bound) {
  int fd = ::socket(at.data()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, at.data(), at.size()) != 0)
    std::abort();
  if (bound) {
    // getsockname() takes the room available and returns the length used, which resize() then
    // stores in the endpoint.
    socklen_t length = bound->capacity();
    ::getsockname(fd, bound->data(), &length);
    bound->resize(length);
  }
  return fd;
}

}  // namespace

FakeUpstream::FakeUpstream(const std::string& ip, Mode mode, std::uint8_t octet)
    : mode_(mode), octet_(octet) {
  asio::ip::udp::endpoint at(asio::ip::make_address(ip), 0);
  fd_ = bound_socket(at, &endpoint_);
  // Same address, but a port of its own, for datagrams that must not seem to come from the server.
  other_fd_ = bound_socket(at, nullptr);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since serve() uses the descriptors at once.
  thread_ = std::thread([this] { serve(); });
}

FakeUpstream::~FakeUpstream() {
  // Writing to the eventfd wakes the endless poll() in serve(). Joining before the closes keeps
  // the thread from using a closed descriptor.
  std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(fd_);
  ::close(other_fd_);
  ::close(stop_fd_);
}

void FakeUpstream::serve() {
  while (true) {
    pollfd fds[] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    ::poll(fds, 2, -1);
    // Checked before the query socket, so a stop wins over queries still waiting.
    if (fds[1].revents)
      return;
    std::uint8_t buffer[4096];
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    ssize_t got =
        ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0)
      continue;
    std::uint16_t port =
        ntohs(from.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(from).sin_port
                                        : reinterpret_cast<sockaddr_in6&>(from).sin6_port);
    {
      std::lock_guard lock(mutex_);
      asked_.push_back({port, got >= 2 ? static_cast<std::uint16_t>(buffer[0] << 8 | buffer[1])
                                       : std::uint16_t{0}});
    }
    // Counted after the entry is stored, so a test that sees n queries finds at least n entries in
    // asked(). Silent mode is counted too.
    ++queries_;
    if (mode_ == Mode::kSilent)
      continue;
    Bytes answer = answer_for(Bytes(buffer, buffer + got));
    if (mode_ == Mode::kElevenBytes)
      answer.resize(11);
    auto* to = reinterpret_cast<sockaddr*>(&from);
    Bytes other_id = answer;
    // Changes the low byte of the id: 0x1234 becomes 0x1261.
    other_id[1] ^= 0x55;
    if (mode_ == Mode::kJunkFirst) {
      Bytes oversized = answer;
      oversized.resize(5000);
      ::sendto(other_fd_, answer.data(), answer.size(), 0, to, length);
      ::sendto(fd_, other_id.data(), other_id.size(), 0, to, length);
      ::sendto(other_fd_, oversized.data(), oversized.size(), 0, to, length);
    }
    if (mode_ == Mode::kOtherId)
      answer = other_id;
    if (mode_ == Mode::kRepeatsEarlierAnswer) {
      // Keyed by the client's port; the first query from a port finds an empty entry and gets just
      // its own answer. The second gets the first answer, then its own. Only this thread uses the
      // map, so it needs no lock.
      auto& earlier = last_answer_to_port_[port];
      if (!earlier.empty())
        ::sendto(fd_, earlier.data(), earlier.size(), 0, to, length);
      earlier = answer;
    }
    int send_fd = mode_ == Mode::kFromElsewhere ? other_fd_ : fd_;
    ::sendto(send_fd, answer.data(), answer.size(), 0, to, length);
  }
}

std::vector<FakeUpstream::Asked> FakeUpstream::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

Bytes FakeUpstream::answer_for(const Bytes& query_bytes) const {
  auto asked = read_message(query_bytes);
  // A query that cannot be read, or has no question, gets up to its first 12 bytes back, which
  // keeps its id.
  if (!asked || asked->questions.empty())
    return Bytes(query_bytes.begin(),
                 query_bytes.begin() + std::min<std::size_t>(12, query_bytes.size()));
  auto answer = response_to(*asked);
  answer.opt.reset();
  const auto& question = asked->questions.front();
  std::string owner = question.name.to_text();
  // The CNAME goes out for every question type, the two addresses just for A. For other names, a
  // type besides A and AAAA gets a reply without records.
  if (question.name == name("restrict.video.example")) {
    answer.answers.push_back(cname_record(owner, 300, "edge.video.example"));
    if (question.type == kTypeA) {
      answer.answers.push_back(a_record("edge.video.example", 300, 7));
      answer.answers.push_back(a_record("edge.video.example", 300, 8));
    }
  } else if (question.type == kTypeA) {
    answer.answers.push_back(a_record(owner, 3600, octet_));
  } else if (question.type == kTypeAAAA) {
    answer.answers.push_back(aaaa_record(owner, 3600));
  }
  return bytes_of(answer);
}

std::optional<Bytes> ask(const asio::ip::udp::endpoint& server, const Bytes& query,
                         std::chrono::milliseconds wait) {
  // Port 0 in the server's own address family, so each call asks from a newly bound socket.
  asio::ip::udp::endpoint any(server.protocol(), 0);
  int fd = bound_socket(any, nullptr);
  ::sendto(fd, query.data(), query.size(), 0, server.data(), server.size());
  pollfd ready{fd, POLLIN, 0};
  std::optional<Bytes> answer;
  // A timeout gives 0 and an error -1; both leave the answer unset. A wait of 0 makes this close
  // to send-only.
  if (::poll(&ready, 1, static_cast<int>(wait.count())) == 1) {
    std::uint8_t buffer[65536];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // An empty datagram counts as an answer: the result is then present but holds no bytes.
    if (got >= 0)
      answer = Bytes(buffer, buffer + got);
  }
  ::close(fd);
  return answer;
}

bool ipv6_loopback_available() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_loopback;
  // The port stays 0, so a port already in use cannot make the probe fail. Opening an IPv6 socket
  // may work even where ::1 is not configured, hence the bind.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return ok;
}

}  // namespace tarnwick_netfilter::testing
