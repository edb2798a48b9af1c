// Debian's dig as the client of the resolver, in front of a test upstream
// server on another loopback address; and, in a network namespace of the
// test's own, the firewall rules that hold every lookup to the resolver,
// with dnsmasq as the upstream server and as a server of the user's choice.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "netfilter/resolver.h"
#include "netfilter/tests/dns_fixtures.h"
#include "netfilter/tests/loopback_dns.h"
#include "platform/firewall.h"
#include "platform/spawn.h"
#include "platform/tests/child_process.h"
#include "platform/tests/namespaces.h"

namespace tarnwick_netfilter {
namespace {

using namespace testing;

constexpr const char* kDig = "/usr/bin/dig";

// What the test reads from dig's output. The status stays empty if dig printed no header line, and
// the records keep the order of the answer section.
struct DigAnswer {
  std::string status;
  std::vector<std::vector<std::string>> records;  // name, ttl, class, type, data
};

// Asks once, without retries, so that the upstream server's count of queries can be checked
// exactly. The 5 s limit is longer than the resolver's default wait of 3 s for one upstream
// server.
DigAnswer dig(const asio::ip::udp::endpoint& at, const std::string& qname,
              const std::string& type) {
  auto ran = tarnwick_platform::run_program(
      kDig, {"@" + at.address().to_string(), "-p", std::to_string(at.port()), "+tries=1", "+time=5",
             "+noall", "+comments", "+answer", qname, type});
  // dig also exits with 0 for NXDOMAIN, so a failure here means that no usable reply came, not
  // that the name was blocked.
  EXPECT_TRUE(ran && ran->succeeded()) << (ran ? ran->out + ran->err : ran.error());
  DigAnswer answer;
  std::istringstream lines(ran ? ran->out : "");
  for (std::string line; std::getline(lines, line);) {
    // The header line reads like ";; ->>HEADER<<- opcode: QUERY, status: NXDOMAIN, id: 1". Here
    // "status: " starts at 31 and is 8 characters long, and the next comma is at 47, so 47 - 31 -
    // 8 = 8 characters are taken from position 39.
    if (auto at_status = line.find("status: "); at_status != std::string::npos)
      answer.status = line.substr(at_status + 8, line.find(',', at_status) - at_status - 8);
    // The status sits on a line that starts with a semicolon, so it has to be picked out before
    // such lines are skipped. What remains are the answer records.
    if (line.empty() || line[0] == ';')
      continue;
    std::istringstream fields(line);
    std::vector<std::string> record;
    for (std::string field; fields >> field;)
      record.push_back(field);
    answer.records.push_back(record);
  }
  return answer;
}

TEST(DigThroughResolver, AllowedBlockedAndSafeSearchNames) {
  if (!std::filesystem::exists(kDig))
    GTEST_SKIP() << kDig << " is missing (Debian package bind9-dnsutils)";
  FakeUpstream upstream("127.0.0.2", FakeUpstream::Mode::kAnswer, 5);
  auto policy = std::make_shared<TablePolicy>(std::map<std::string, QueryDecision>{
      {"blocked.example", QueryDecision::nxdomain()},
      {"www.video.example", QueryDecision::safe_search("restrict.video.example")}});
  ResolverSettings settings;
  // Port 0 lets the system choose a free port, so the test needs neither root nor an unused port
  // 53. The actual port is read from listening() below.
  settings.listen = {{asio::ip::make_address("127.0.0.1"), 0}};
  settings.upstream = {upstream.endpoint()};
  settings.workers = 2;
  // An empty log function is allowed: the resolver checks it before each call.
  auto resolver = Resolver::start(settings, policy, {});
  ASSERT_TRUE(resolver) << resolver.error().text;
  auto at = (*resolver)->listening().at(0);

  auto allowed = dig(at, "allowed.example", "A");
  EXPECT_EQ(allowed.status, "NOERROR");
  EXPECT_EQ(
      allowed.records,
      (std::vector<std::vector<std::string>>{{"allowed.example.", "60", "IN", "A", "192.0.2.5"}}));

  auto blocked = dig(at, "blocked.example", "A");
  EXPECT_EQ(blocked.status, "NXDOMAIN");
  EXPECT_TRUE(blocked.records.empty());

  // The mixed case must still match the policy's lower-case entry, and the records must come back
  // under the client's spelling with no trace of the safe host.
  auto safe = dig(at, "WWW.Video.Example", "A");
  EXPECT_EQ(safe.status, "NOERROR");
  EXPECT_EQ(safe.records, (std::vector<std::vector<std::string>>{
                              {"WWW.Video.Example.", "60", "IN", "A", "192.0.2.7"},
                              {"WWW.Video.Example.", "60", "IN", "A", "192.0.2.8"}}));
  // Three lookups but two upstream queries: the blocked name was answered by the resolver itself.
  EXPECT_EQ(upstream.queries(), 2);
}

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// dnsmasq in the foreground, answering from its own table: allowed.example
// is 192.0.2.80 and blocked.example 192.0.2.81, both with a time to live of
// an hour.
std::vector<std::string> dnsmasq_args(const std::vector<std::string>& addresses) {
  // With no configuration file, hosts file or upstream servers, the two addresses below are the
  // only data. Binding just the listed addresses, and not the wildcard one, leaves port 53 on the
  // loopback addresses free for the resolver. The hour to live is far above the cap of 60 s, which
  // shows whether an answer came through the resolver.
  std::vector<std::string> args = {"--keep-in-foreground",
                                   "--conf-file=/dev/null",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--user=root",
                                   "--pid-file",
                                   "--bind-interfaces",
                                   "--local-ttl=3600",
                                   "--address=/allowed.example/192.0.2.80",
                                   "--address=/blocked.example/192.0.2.81"};
  for (const auto& address : addresses)
    args.push_back("--listen-address=" + address);
  return args;
}

// What dig, run as the user nobody (or as root), got for an A question:
// "NXDOMAIN", "NOERROR 60 192.0.2.80", or the line of its failure.
std::string dig_as(bool root, const std::string& server, const std::string& qname,
                   bool tcp = false) {
  // setpriv switches the user and group before it starts dig, because the firewall treats ordinary
  // users and root differently. Changing the group requires saying what happens to the
  // supplementary groups, hence the clearing.
  std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", kDig};
  if (root)
    args = {"--", kDig};
  for (const char* option : {"+tries=1", "+time=5", "+noall", "+comments", "+answer"})
    args.push_back(option);
  if (tcp)
    args.push_back("+tcp");
  args.insert(args.end(), {"@" + server, qname, "A"});
  // The exit status is not checked: a refused or timed-out lookup is a valid result here, and its
  // text is what the caller compares.
  auto ran = tarnwick_platform::run_program(kSetpriv, args);
  if (!ran)
    return ran.error();
  std::istringstream lines(ran->out);
  std::string shown;
  for (std::string line; std::getline(lines, line);) {
    // The status comes first and the records are appended to it. A failure line ends the search at
    // once and yields the text after its last colon, so "... failed: connection refused." becomes
    // "connection refused.".
    if (auto at = line.find("status: "); at != std::string::npos)
      shown = line.substr(at + 8, line.find(',', at) - at - 8);
    else if (line.find("failed") != std::string::npos ||
             line.find("timed out") != std::string::npos)
      return line.substr(line.rfind(':') + 2);
    else if (!line.empty() && line[0] != ';') {
      std::istringstream fields(line);
      std::string name, ttl, klass, type, data;
      fields >> name >> ttl >> klass >> type >> data;
      shown += " " + ttl + " " + data;
    }
  }
  return shown;
}

// Whether a root dig gets an answer from `server` within a generous bound:
// dnsmasq has bound its addresses.
bool answers(const std::string& server) {
  // The pauses alone add up to 10 s, and each attempt may take up to dig's own limit on top. Only
  // the start of the result is compared, as the time to live and address follow it.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (dig_as(true, server, "allowed.example").starts_with("NOERROR"))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(DigThroughFirewall, EveryPlainLookupOfAUserReachesTheResolverAndItsOwnForwardingPasses) {
  for (const char* program : {kDig, kDnsmasq, kSetpriv, "/usr/sbin/nft"}) {
    if (!std::filesystem::exists(program))
      GTEST_SKIP() << program << " is missing";
  }
  // A network namespace has its own addresses, ports and firewall rules, so the test can use port
  // 53 and change the rules without touching the host. The body returns its findings as text, and
  // the comparison is made after it has ended.
  auto run = tarnwick_platform::testing_support::run_in_namespaces(CLONE_NEWNET, [] {
    // 192.0.2.1 is the resolver's upstream server; 198.51.100.1 and
    // 2001:db8::53 are servers the user picks. One dnsmasq serves all three.
    for (const char* address : {"192.0.2.1/32", "198.51.100.1/32", "2001:db8::53/128"}) {
      // nodad skips duplicate address detection, so the IPv6 address can be bound at once.
      auto added = tarnwick_platform::run_program("/usr/sbin/ip",
                                                  {"addr", "add", address, "dev", "lo", "nodad"});
      if (!added || !added->succeeded())
        return std::string("skip: cannot add ") + address + " to the loopback";
    }
    tarnwick_platform::testing_support::ChildProcess upstream(
        kDnsmasq, dnsmasq_args({"192.0.2.1", "198.51.100.1", "2001:db8::53"}));
    // One IPv4 and the IPv6 address are tried before the resolver and the rules exist, so a
    // dnsmasq that is not up cannot be mistaken for a filtered lookup.
    if (!answers("192.0.2.1") || !answers("2001:db8::53"))
      return std::string("skip: dnsmasq does not answer");

    ResolverSettings settings;
    // Both address families are needed, since redirected IPv6 lookups must find the resolver too.
    settings.listen = {{asio::ip::make_address("127.0.0.1"), 53},
                       {asio::ip::make_address("::1"), 53}};
    settings.upstream = {{asio::ip::make_address("192.0.2.1"), 53}};
    settings.workers = 2;
    auto resolver = Resolver::start(
        settings,
        std::make_shared<TablePolicy>(
            std::map<std::string, QueryDecision>{{"blocked.example", QueryDecision::nxdomain()}}),
        {});
    if (!resolver)
      return "no resolver: " + resolver.error().text;

    // Every lookup names a server of the user's choice and none names the resolver, so an answer
    // from the resolver can only be due to the rules.
    auto probe = [](const std::string& title) {
      return title + "\n" + "  user blocked " + dig_as(false, "198.51.100.1", "blocked.example") +
             "\n" + "  user allowed " + dig_as(false, "198.51.100.1", "allowed.example") + "\n" +
             "  user ipv6 blocked " + dig_as(false, "2001:db8::53", "blocked.example") + "\n" +
             "  user tcp " + dig_as(false, "198.51.100.1", "blocked.example", true) + "\n" +
             "  root blocked " + dig_as(true, "198.51.100.1", "blocked.example") + "\n";
    };
    tarnwick_platform::NetworkTools tools;
    std::string report = probe("without rules");
    auto added =
        tarnwick_platform::add_firewall_rules(tools, tarnwick_platform::doh_resolver_addresses());
    // If the rules cannot be added, the error becomes part of the title, so the final comparison
    // fails and shows the reason.
    report += probe(added ? "with rules" : "rules failed: " + added.error());
    tarnwick_platform::delete_firewall_rules(tools);
    return report + probe("rules deleted");
  });
  if (!run.ran)
    GTEST_SKIP() << "no network namespace with dnsmasq: " << run.report;
  // 3600 marks an answer straight from dnsmasq, 60 one that passed through the resolver. This
  // block must appear both before the rules are added and after they are deleted, which shows that
  // deleting them restores direct lookups.
  const std::string unfiltered =
      "  user blocked NOERROR 3600 192.0.2.81\n"
      "  user allowed NOERROR 3600 192.0.2.80\n"
      "  user ipv6 blocked NOERROR 3600 192.0.2.81\n"
      "  user tcp NOERROR 3600 192.0.2.81\n"
      "  root blocked NOERROR 3600 192.0.2.81\n";
  // With the rules in place the user's UDP lookups are filtered in both families, and TCP is
  // refused, as the resolver serves only UDP. Root's lookup still goes straight to the chosen
  // server; the resolver's own forwarding depends on passing in the same way, or it would be sent
  // back to itself.
  EXPECT_EQ(run.report, "without rules\n" + unfiltered +
                            "with rules\n"
                            // Redirected to the resolver, which forwards the allowed
                            // name to its upstream server (time to live capped).
                            "  user blocked NXDOMAIN\n"
                            "  user allowed NOERROR 60 192.0.2.80\n"
                            "  user ipv6 blocked NXDOMAIN\n"
                            "  user tcp connection refused.\n"
                            "  root blocked NOERROR 3600 192.0.2.81\n"
                            "rules deleted\n" +
                            unfiltered);
}

}  // namespace
}  // namespace tarnwick_netfilter
