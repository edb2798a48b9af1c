/*
 * Tests the firewall rules by sending real TCP and UDP traffic to loopback addresses inside a new
 * network namespace. The callback there probes before the rules are added, after adding them twice
 * and after deleting them twice, and gathers the outcomes in one text. The test compares that text
 * with one built by expected_probes, so the probes in probe_all and the lines in expected_probes
 * must keep the same order. The other tests need no namespace: they check that bad addresses are
 * refused before a program is started, and that the resolver list is well formed.
 */
#include "platform/firewall.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/spawn.h"
#include "platform/tests/namespaces.h"
#include "platform/tests/scratch_dir.h"
#include "platform/unique_fd.h"

namespace tarnwick_platform {
namespace {

using testing_support::run_in_namespaces;

// Addresses on the namespace's loopback: one of the build's DNS-over-HTTPS
// resolvers per family, and one other address per family.
const std::string kOther4 = "192.0.2.1";
// Both addresses come from ranges reserved for documentation, so they cannot belong to a real
// resolver.
const std::string kOther6 = "2001:db8::1";
std::string first_doh(int family) {
  for (const auto& address : doh_resolver_addresses()) {
    if ((address.find(':') != std::string::npos) == (family == AF_INET6)) {
      return address;
    }
  }
  return {};
}

// The storage is large enough for either family; `size` is the length of the address really held,
// which bind and connect need.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t size = 0;
};

// `ip` must be numeric, as inet_pton looks up no names. The port is stored in network byte order.
Endpoint endpoint(const std::string& ip, uint16_t port) {
  Endpoint end;
  if (ip.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&end.address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &in->sin_addr);
    end.size = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&end.address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
    end.size = sizeof(sockaddr_in6);
  }
  return end;
}

// Every wait of a probe ends at its event; the bound only keeps a broken
// run from hanging. The rules reject what they block (a reset for TCP, "port
// unreachable" for UDP), so "blocked" is read from a packet too, never from
// a wait that ran out.
constexpr int kProbeWaitMs = 30'000;

// Gives a socket bound to the address and, for TCP, already listening; an empty UniqueFd means
// that failed. The caller must keep the result alive while it probes, or the port closes again.
UniqueFd bound(const std::string& ip, uint16_t port, int type) {
  Endpoint end = endpoint(ip, port);
  UniqueFd fd(socket(end.address.ss_family, type | SOCK_CLOEXEC, 0));
  int on = 1;
  // The same address and port are bound again in later rounds, when connections from an earlier
  // round may still linger.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // An address just added may not be usable for a moment on a loaded
  // machine; a probe must not read that as a blocked port.
  int bound_rc = -1;
  // Just EADDRNOTAVAIL is worth another try; success or a different error leaves the loop at once.
  // Steps of 10 ms up to 30000 make at most 3000 tries.
  for (int waited_ms = 0; waited_ms < kProbeWaitMs; waited_ms += 10) {
    bound_rc = bind(fd.get(), reinterpret_cast<sockaddr*>(&end.address), end.size);
    if (bound_rc == 0 || errno != EADDRNOTAVAIL)
      break;
    usleep(10'000);
  }
  // Datagram sockets have no listen step, so for them a successful bind is enough.
  if (bound_rc != 0 || (type == SOCK_STREAM && listen(fd.get(), 8) != 0)) {
    return UniqueFd();
  }
  return fd;
}

// The events that came on `fd` before the wait's bound, or 0.
short wait_for(int fd, short events) {
  // poll may also report POLLERR or POLLHUP, which need not be asked for, so a nonzero result does
  // not prove that the wanted event came.
  pollfd entry{fd, events, 0};
  return poll(&entry, 1, kProbeWaitMs) == 1 ? entry.revents : 0;
}

// Whether a TCP connection from this namespace gets through.
bool tcp_passes(const std::string& ip, uint16_t port) {
  // No accept is needed: the kernel completes the handshake for a listening socket and queues the
  // connection.
  UniqueFd server = bound(ip, port, SOCK_STREAM);
  Endpoint end = endpoint(ip, port);
  // Non-blocking, so that connect returns with EINPROGRESS and the wait happens in poll, where it
  // has a bound.
  UniqueFd client(socket(end.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (connect(client.get(), reinterpret_cast<sockaddr*>(&end.address), end.size) != 0 &&
      errno != EINPROGRESS) {
    return false;
  }
  int error = 0;
  socklen_t size = sizeof error;
  // A refused connection also wakes the client, so SO_ERROR has to tell success from failure. The
  // last condition then asks that the connection has really reached the server's queue.
  return wait_for(client.get(), POLLOUT) != 0 &&
         getsockopt(client.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0 &&
         (wait_for(server.get(), POLLIN) & POLLIN) != 0;
}

// Whether a UDP datagram from this namespace arrives: either the server
// reads it, or the connected client reads the rejection as an error.
bool udp_passes(const std::string& ip, uint16_t port) {
  UniqueFd server = bound(ip, port, SOCK_DGRAM);
  Endpoint end = endpoint(ip, port);
  UniqueFd client(socket(end.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Connecting a UDP socket sends nothing, but it ties the socket to the peer, and without that
  // the kernel would not report the rejection on it.
  if (connect(client.get(), reinterpret_cast<sockaddr*>(&end.address), end.size) != 0 ||
      send(client.get(), "q", 1, 0) != 1) {
    return false;
  }
  // A rejection raises POLLERR on the client, which poll reports unasked. It ends the wait early
  // with no POLLIN on the server, and that reads as blocked.
  pollfd entries[] = {{server.get(), POLLIN, 0}, {client.get(), POLLIN, 0}};
  return poll(entries, 2, kProbeWaitMs) > 0 && (entries[0].revents & POLLIN) != 0;
}

// One line per probe: "tcp 192.0.2.1 853 blocked".
std::string probe_all() {
  struct Probe {
    const char* protocol;
    std::string ip;
    uint16_t port;
  };
  // Besides what the rules block, the table holds near misses that must stay open: port 443 at
  // other addresses, port 80 at a resolver, and port 854 next to 853.
  const Probe probes[] = {
      {"tcp", kOther4, 853},
      {"udp", kOther4, 853},
      {"tcp", kOther6, 853},
      {"udp", kOther6, 853},
      {"tcp", first_doh(AF_INET), 443},
      {"tcp", first_doh(AF_INET6), 443},
      {"tcp", kOther4, 443},
      {"tcp", kOther6, 443},
      {"tcp", first_doh(AF_INET), 80},
      {"udp", first_doh(AF_INET), 443},
      {"udp", first_doh(AF_INET6), 443},
      {"udp", kOther4, 443},
      {"udp", kOther4, 854},
  };
  std::string report;
  for (const auto& probe : probes) {
    bool passes = std::string(probe.protocol) == "tcp" ? tcp_passes(probe.ip, probe.port)
                                                       : udp_passes(probe.ip, probe.port);
    report += std::string(probe.protocol) + " " + probe.ip + " " + std::to_string(probe.port) +
              (passes ? " open\n" : " blocked\n");
  }
  return report;
}

std::string expected_probes(bool rules) {
  const std::string blocked = rules ? " blocked\n" : " open\n";
  return "tcp " + kOther4 + " 853" + blocked + "udp " + kOther4 + " 853" + blocked + "tcp " +
         kOther6 + " 853" + blocked + "udp " + kOther6 + " 853" + blocked + "tcp " +
         first_doh(AF_INET) + " 443" + blocked + "tcp " + first_doh(AF_INET6) + " 443" + blocked +
         "tcp " + kOther4 + " 443 open\ntcp " + kOther6 + " 443 open\ntcp " + first_doh(AF_INET) +
         " 80 open\nudp " + first_doh(AF_INET) + " 443" + blocked + "udp " + first_doh(AF_INET6) +
         " 443" + blocked + "udp " + kOther4 + " 443 open\nudp " + kOther4 + " 854 open\n";
}

// The search resumes one character after a match, so overlapping matches count too: "aa" is found
// twice in "aaa". `part` must not be empty.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST(FirewallRules, BlockEncryptedDnsInANamespaceAndTwoStartsLeaveOneOfEach) {
  NetworkTools tools;
  // The callback hands back text instead of asserting, and the expectations run on it afterwards.
  auto run = run_in_namespaces(CLONE_NEWNET, [&] {
    // The prefixes /32 and /128 add the single address and no wider network. With nodad the IPv6
    // ones skip duplicate address detection, which would delay their use.
    for (const auto& address : {kOther4 + "/32", kOther6 + "/128", first_doh(AF_INET) + "/32",
                                first_doh(AF_INET6) + "/128"}) {
      auto added = run_program("/usr/sbin/ip", {"addr", "add", address, "dev", "lo", "nodad"});
      if (!added || !added->succeeded()) {
        return std::string("skip: cannot add ") + address + " to the loopback";
      }
    }
    std::string report = "before\n" + probe_all();
    auto listing = [&] {
      auto listed = run_program(tools.nft, {"list", "table", "inet", kFirewallTable});
      return listed ? listed->out : listed.error();
    };
    auto first = add_firewall_rules(tools, doh_resolver_addresses());
    std::string listed = listing();
    // Stands for a second start with the rules still in place. The table must come out the same,
    // not with the rules appended again.
    auto second = add_firewall_rules(tools, doh_resolver_addresses());
    std::string relisted = listing();
    report += "added " +
              (!first    ? first.error()
               : !second ? second.error()
                         : "ok") +
              "\n" + probe_all();
    report += "listings " + std::string(listed == relisted ? "equal" : "differ") + "\n";
    // The quotes are part of the search text: without them "TWK-block-DoT" would also be counted
    // inside "TWK-block-DoT-udp".
    for (const char* name : {"\"TWK-block-DoT\"", "\"TWK-block-DoT-udp\"", "\"TWK-block-DoH\"",
                             "\"TWK-redirect-DNS\"", "\"TWK-block-DNS-tcp\""}) {
      report += std::string(name) + " " + std::to_string(count(relisted, name)) + "\n";
    }
    report += std::string("present ") + (firewall_rules_present(tools) ? "yes" : "no") + "\n";
    delete_firewall_rules(tools);
    delete_firewall_rules(tools);  // nothing left to delete
    report +=
        std::string("deleted\npresent ") + (firewall_rules_present(tools) ? "yes" : "no") + "\n";
    return report + probe_all();
  });
  if (!run.ran) {
    GTEST_SKIP() << "no network namespace for the firewall test: " << run.report;
  }
  // The counts would expose doubled rules: had the second start appended its own, 1 would become 2
  // and 4 would become 8.
  EXPECT_EQ(run.report, "before\n" + expected_probes(false) + "added ok\n" + expected_probes(true) +
                            "listings equal\n\"TWK-block-DoT\" 1\n\"TWK-block-DoT-udp\" 1\n"
                            "\"TWK-block-DoH\" 4\n\"TWK-redirect-DNS\" 2\n"
                            "\"TWK-block-DNS-tcp\" 2\npresent yes\ndeleted\npresent no\n" +
                            expected_probes(false));
}

TEST(FirewallRules, AnythingButAnAddressIsRefusedBeforeNftRuns) {
  testing_support::ScratchDir dir;
  NetworkTools tools;
  // No such program exists in the scratch folder, so an attempt to run it would give a different
  // error from the one expected for a bad address.
  tools.nft = (dir / "nft-never-runs").string();
  for (const char* bad : {"1.1.1.1 } ; flush ruleset ; {", "example.com", "1.1.1", "::1%lo", ""}) {
    // The bad entry comes second, so checking just the first address would let it through.
    auto added = add_firewall_rules(tools, {"9.9.9.9", bad});
    ASSERT_FALSE(added) << bad;
    EXPECT_EQ(added.error(), std::string("not an IP address: ") + bad);
  }
  // The counterpart: a valid address passes the check and the call gets as far as starting the
  // program. A find result of 0 means the error begins with that text.
  EXPECT_EQ(add_firewall_rules(tools, {"9.9.9.9"}).error().find("cannot start"), 0u);
}

TEST(FirewallRules, TheShippedListHoldsOnlyAddressesIpv4First) {
  const auto& addresses = doh_resolver_addresses();
  ASSERT_FALSE(addresses.empty());
  bool seen_v6 = false;
  for (const auto& address : addresses) {
    // Sixteen bytes hold an IPv6 address, the larger of the two forms.
    unsigned char buffer[16];
    bool v4 = inet_pton(AF_INET, address.c_str(), buffer) == 1;
    EXPECT_TRUE(v4 || inet_pton(AF_INET6, address.c_str(), buffer) == 1) << address;
    // Once an IPv6 address has been seen, a later IPv4 one breaks the order.
    EXPECT_FALSE(v4 && seen_v6) << address << " after an IPv6 address";
    seen_v6 = seen_v6 || !v4;
  }
}

// A resolver reached over IPv6 is as open as one reached over IPv4, so each
// provider the list names by an IPv4 address it names by an IPv6 one too.
TEST(FirewallRules, TheShippedListNamesEveryProviderInBothFamilies) {
  struct Provider {
    std::vector<std::string> v4;
    std::string v6_prefix;  // of the provider's resolver addresses
  };
  const std::vector<Provider> providers{
      {{"1.1.1.1", "1.0.0.1"}, "2606:4700:4700::"},
      {{"8.8.8.8", "8.8.4.4"}, "2001:4860:4860::"},
      {{"9.9.9.9", "149.112.112.112"}, "2620:fe::"},
      {{"208.67.222.222", "208.67.220.220"}, "2620:119:"},
      {{"94.140.14.14", "94.140.15.15"}, "2a10:50c0::"},
  };
  const auto& addresses = doh_resolver_addresses();
  auto listed_v6 = [&](const std::string& prefix) {
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    return std::count_if(addresses.begin(), addresses.end(),
                         [&](const std::string& address) { return address.rfind(prefix, 0) == 0; });
  };
  for (const auto& address : addresses) {
    if (address.find(':') != std::string::npos)
      continue;
    auto provider = std::find_if(providers.begin(), providers.end(), [&](const Provider& p) {
      return std::find(p.v4.begin(), p.v4.end(), address) != p.v4.end();
    });
    ASSERT_NE(provider, providers.end()) << address << " belongs to no provider the test knows";
    EXPECT_GE(listed_v6(provider->v6_prefix), 2) << "no IPv6 pair beside " << address;
  }
}

}  // namespace
}  // namespace tarnwick_platform
