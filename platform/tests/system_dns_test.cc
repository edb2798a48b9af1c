/*
 * Tests how the machine's DNS settings are read, pointed at a resolver on loopback and put back,
 * whether systemd-resolved, NetworkManager or a plain resolv.conf governs them. NetworkTools
 * carries the programs and paths to use, so tests swap in scripts that log their calls or keep
 * state, and files in a scratch folder. Tests that need interfaces of their own, or
 * /etc/resolv.conf itself, work inside Linux namespaces and return a text report that is compared
 * outside; they are skipped where that cannot be set up.
 */
#include "platform/system_dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sched.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/spawn.h"
#include "platform/tests/namespaces.h"
#include "platform/tests/scratch_dir.h"
#include "platform/unique_fd.h"

namespace tarnwick_platform {
namespace {

namespace fs = std::filesystem;
using testing_support::file_text;
using testing_support::run_in_namespaces;

// Runs each `ip` command line in turn; false at the first that fails.
bool made_interfaces(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& args : commands) {
    auto ran = run_program("/usr/sbin/ip", args);
    // No result means that ip could not be started, an unsuccessful one that it ran and failed.
    // Either ends the list, since later commands build on earlier ones.
    if (!ran || !ran->succeeded()) {
      return false;
    }
  }
  return true;
}

// Stand-ins for resolvectl and nmcli that log their arguments. `resolvectl`
// succeeds when systemd-resolved is to look as if it runs; `nmcli` answers
// the queries of a running NetworkManager when given its answers.
class SystemDnsTest : public testing::Test {
 protected:
  // `answers` is shell text that runs between the logging and the final exit, so it can print
  // replies or exit early with a code of its own. echo joins the arguments with spaces, so the log
  // does not show where one ends and the next begins.
  void stand_in(const std::string& name, const std::string& answers, int exit_code) {
    fs::path script = dir_ / name;
    std::ofstream(script) << "#!/bin/sh\necho " << name << " \"$@\" >> '" << log_.string() << "'\n"
                          << answers << "exit " << exit_code << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  // Returns a new value on each call, so a test can change its copy freely. nft has no script in
  // these tests and nscd only where a test makes one; otherwise they name programs that do not
  // exist.
  NetworkTools tools() const {
    NetworkTools tools;
    tools.resolvectl = (dir_ / "resolvectl").string();
    tools.nmcli = (dir_ / "nmcli").string();
    tools.nft = (dir_ / "nft").string();
    tools.nscd = (dir_ / "nscd").string();
    tools.resolv_conf = dir_ / "resolv.conf";
    tools.resolved_servers = dir_ / "resolve" / "resolv.conf";
    return tools;
  }

  // Reading also empties the log, so a check sees only the calls made since the last one; a bare
  // calls() throws away what came before. With no call logged the result is "".
  std::string calls() {
    std::string text = file_text(log_);
    fs::remove(log_);
    return text;
  }

  testing_support::ScratchDir dir_;
  fs::path log_ = dir_ / "calls.log";
};

// Imitates nmcli's terse output, where a colon inside a value is escaped by a backslash: "wl\:x"
// is the device wl:x. C++ and then printf each halve the backslashes, so four here come out as
// one. The devices are one plainly connected, one connected externally, one with a colon in its
// name and one disconnected; the blank line in the last reply parts two devices.
constexpr char kNetworkManagerAnswers[] =
    "case \"$*\" in\n"
    "  '-t -f RUNNING general') echo running ;;\n"
    "  '-t -f DEVICE,STATE device') printf 'eth0:connected\\nlo:connected (externally)\\n"
    "wl\\\\:x:connected\\nwlan1:disconnected\\n' ;;\n"
    "  '-t -f IP4.DNS,IP6.DNS device show') printf 'IP4.DNS[1]:192.0.2.1\\n"
    "IP6.DNS[1]:2001\\\\:db8\\\\:\\\\:1\\nIP4.DNS[2]:127.0.0.1\\n\\nIP4.DNS[1]:198.51.100.7\\n' "
    ";;\n"
    "esac\n";

TEST_F(SystemDnsTest, NetworkManagerDevicesArePointedReadAndReapplied) {
  // A failing resolvectl makes resolved look as if it does not run, which leaves NetworkManager in
  // charge.
  stand_in("resolvectl", "", 1);
  stand_in("nmcli", kNetworkManagerAnswers, 0);
  EXPECT_EQ(dns_manager(tools()), DnsManager::kNetworkManager);
  // The servers of all devices come in nmcli's order with the escapes removed: "2001\:db8\:\:1" is
  // read as 2001:db8::1.
  EXPECT_EQ(current_dns_servers(tools()), "192.0.2.1\n2001:db8::1\n127.0.0.1\n198.51.100.7\n");
  calls();

  point_dns_at_agent(tools());
  const std::string modify =
      " ipv4.dns 127.0.0.1 ipv4.ignore-auto-dns yes ipv6.dns ::1 "
      "ipv6.ignore-auto-dns yes\n";
  // Only eth0 and wl:x are changed: lo is connected externally and wlan1 is not connected. The
  // device name goes back to nmcli without its backslash.
  EXPECT_EQ(calls(),
            "nmcli -t -f RUNNING general\n"
            "nmcli -t -f DEVICE,STATE device\n"
            "nmcli device modify eth0" +
                modify + "nmcli device modify wl:x" + modify + "resolvectl flush-caches\n");
  // NetworkManager was told the servers, so pointing must not write a resolv.conf beside it.
  EXPECT_FALSE(fs::exists(tools().resolv_conf));

  restore_system_dns(tools());
  std::string restored = calls();
  // Every revert comes first: it would wipe what the re-apply pushes.
  const std::string reapplied =
      "nmcli -t -f RUNNING general\nnmcli -t -f DEVICE,STATE device\n"
      "nmcli device reapply eth0\nnmcli device reapply wl:x\nresolvectl flush-caches\n";
  // The reverts in between depend on the interfaces of the machine that runs the test, so only the
  // beginning and the end are compared.
  EXPECT_TRUE(restored.ends_with(reapplied)) << restored;
  EXPECT_TRUE(restored.starts_with("resolvectl revert ")) << restored;
}

TEST_F(SystemDnsTest, RestoreRevertsEveryInterfaceThenFlushes) {
  stand_in("resolvectl", "", 1);
  stand_in("nmcli", "", 1);
  restore_system_dns(tools());
  std::string expected;
  // These are the machine's real interfaces, listed by the same function that restoring is
  // expected to follow, so the order agrees too.
  for (const auto& name : network_interfaces()) {
    expected += "resolvectl revert " + name + "\n";
  }
  expected += "nmcli -t -f RUNNING general\nresolvectl flush-caches\n";
  EXPECT_EQ(calls(), expected);
  // Guards against an empty list, for which the comparison above would hold without a single
  // revert.
  EXPECT_NE(expected.find("revert lo\n"), std::string::npos);
}

// Stand-ins that keep state as the real programs do and act on each other
// as they do. systemd-resolved keeps each link's servers (state/link-<if>):
// "resolvectl dns" sets them, "resolvectl revert" brings back what
// systemd-networkd configured (state/networkd-<if>) and drops anything else,
// among it what NetworkManager had pushed. NetworkManager (when
// state/nm-runs) gives each device (state/nm-devices) its profile's servers
// (state/nm-profile-<dev>) or those of "nmcli device modify" until
// "nmcli device reapply"; it pushes them into resolved ("resolvectl dns")
// when state/nm-feeds-resolved, else writes them into resolv.conf.
class DnsSetUpTest : public SystemDnsTest {
 protected:
  void SetUp() override {
    fs::create_directories(state_);
    fs::create_directories(tools().resolved_servers.parent_path());
    // Starts both scripts, so their lines can name the state files through $S.
    const std::string state = "S='" + state_.string() + "'\n";
    stand_in(
        "resolvectl",
        state +
            "[ -e \"$S/resolved-runs\" ] || exit 1\n"
            "case \"$1\" in\n"
            "  dns) l=$2; shift 2; echo \"$*\" > \"$S/link-$l\" ;;\n"
            "  revert) if [ -e \"$S/networkd-$2\" ]; then cp \"$S/networkd-$2\" \"$S/link-$2\";"
            " else rm -f \"$S/link-$2\"; fi ;;\n"
            "esac\n",
        0);
    // In "device modify up0 ipv4.dns A ipv4.ignore-auto-dns yes ipv6.dns B", $3 is the device, $5
    // the IPv4 server and $9 the IPv6 one, so the script depends on that order of arguments. The
    // runtime file it writes wins over the profile until reapply deletes it. A push into resolved
    // covers one device, while a push into resolv.conf rewrites the file from all devices.
    stand_in("nmcli",
             state + "R='" + tools().resolv_conf.string() + "'\nC='" + tools().resolvectl +
                 "'\n"
                 "[ -e \"$S/nm-runs\" ] || exit 8\n"
                 "servers() { cat \"$S/nm-runtime-$1\" 2>/dev/null || cat \"$S/nm-profile-$1\"; }\n"
                 "push() {\n"
                 "  if [ -e \"$S/nm-feeds-resolved\" ]; then \"$C\" dns \"$1\" $(servers \"$1\");\n"
                 "  else for d in $(cat \"$S/nm-devices\"); do for a in $(servers \"$d\"); do\n"
                 "    echo \"nameserver $a\"; done; done > \"$R\"; fi\n"
                 "}\n"
                 "case \"$*\" in\n"
                 "  '-t -f RUNNING general') echo running ;;\n"
                 "  '-t -f DEVICE,STATE device') for d in $(cat \"$S/nm-devices\"); do"
                 " echo \"$d:connected\"; done ;;\n"
                 "  'device modify '*) echo \"$5 $9\" > \"$S/nm-runtime-$3\"; push \"$3\" ;;\n"
                 "  'device reapply '*) rm -f \"$S/nm-runtime-$3\"; push \"$3\" ;;\n"
                 "esac\n",
             0);
    // The check on flushing expects a call to nscd as the last one, so it needs a script here.
    stand_in("nscd", "", 0);
  }

  // Also serves to raise flags: put("nm-runs", "") makes a file with an empty line, and the
  // scripts only ask whether it exists.
  void put(const std::string& name, const std::string& text) {
    std::ofstream(state_ / name) << text << "\n";
  }

  // Each link's servers in resolved and the servers of resolv.conf.
  std::string seen() {
    std::string text;
    for (const char* link : {"up0", "up1"}) {
      std::string servers = file_text(state_ / ("link-" + std::string(link)));
      // A stored line ends with its own line feed; a missing file reads as "" and is shown as
      // "none".
      text += std::string(link) + "=" + (servers.empty() ? "none\n" : servers);
    }
    return text + "conf=" + current_nameservers();
  }

  std::string current_nameservers() {
    std::string servers;
    std::istringstream lines(file_text(tools().resolv_conf));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("nameserver ")) {
        servers += line.substr(11) + " ";
      }
    }
    return servers + "\n";
  }

  fs::path state_ = dir_ / "state";
};

TEST_F(DnsSetUpTest, EachSetUpIsPointedAtTheAgentFlushedAndLeftWithItsAutomaticServers) {
  const fs::path stub = tools().resolved_servers.parent_path() / "stub-resolv.conf";
  std::ofstream(stub) << "nameserver 127.0.0.53\noptions edns0 trust-ad\n";
  // `automatic` is what seen() must report both before pointing and after restoring, `pointed`
  // what it must report in between.
  struct Case {
    const char* set_up;
    std::function<void()> make;
    const char* automatic;
    const char* pointed;
  } cases[] = {
      {"resolved alone",
       [&] {
         put("resolved-runs", "");
         put("networkd-up0", "192.0.2.1");
         put("networkd-up1", "192.0.2.2 2001:db8::2");
         put("link-up0", "192.0.2.1");
         put("link-up1", "192.0.2.2 2001:db8::2");
         fs::create_symlink(fs::path("resolve") / "stub-resolv.conf", tools().resolv_conf);
       },
       "up0=192.0.2.1\nup1=192.0.2.2 2001:db8::2\nconf=127.0.0.53 \n",
       "up0=127.0.0.1 ::1\nup1=127.0.0.1 ::1\nconf=127.0.0.53 \n"},
      {"NetworkManager feeding resolved",
       [&] {
         // There are no networkd files here, so a revert empties the links, and only a reapply
         // after it brings the profiles' servers back. In the reverse order both links would end
         // with none.
         put("resolved-runs", "");
         put("nm-runs", "");
         put("nm-feeds-resolved", "");
         put("nm-devices", "up0 up1");
         put("nm-profile-up0", "192.0.2.1");
         put("nm-profile-up1", "192.0.2.2");
         put("link-up0", "192.0.2.1");
         put("link-up1", "192.0.2.2");
         std::ofstream(tools().resolv_conf) << "# by resolved\nnameserver 127.0.0.53\n";
       },
       "up0=192.0.2.1\nup1=192.0.2.2\nconf=127.0.0.53 \n",
       "up0=127.0.0.1 ::1\nup1=127.0.0.1 ::1\nconf=127.0.0.53 \n"},
      {"NetworkManager writing resolv.conf",
       [&] {
         put("nm-runs", "");
         put("nm-devices", "up0 up1");
         put("nm-profile-up0", "192.0.2.1");
         put("nm-profile-up1", "192.0.2.2");
         std::ofstream(tools().resolv_conf) << "nameserver 192.0.2.1\nnameserver 192.0.2.2\n";
       },
       "up0=none\nup1=none\nconf=192.0.2.1 192.0.2.2 \n",
       "up0=none\nup1=none\nconf=127.0.0.1 ::1 127.0.0.1 ::1 \n"},
      {"DHCP writing resolv.conf",
       [&] { std::ofstream(tools().resolv_conf) << "nameserver 192.0.2.1\n"; },
       "up0=none\nup1=none\nconf=192.0.2.1 \n", "up0=none\nup1=none\nconf=127.0.0.1 ::1 \n"},
      // resolved runs, but the machine's look-ups do not go through it.
      {"DHCP writing resolv.conf beside resolved",
       [&] {
         put("resolved-runs", "");
         put("networkd-up0", "192.0.2.1");
         put("link-up0", "192.0.2.1");
         std::ofstream(tools().resolv_conf) << "nameserver 192.0.2.9\n";
       },
       "up0=192.0.2.1\nup1=none\nconf=192.0.2.9 \n",
       "up0=192.0.2.1\nup1=none\nconf=127.0.0.1 ::1 \n"},
  };
  for (const auto& c : cases) {
    // Each case starts from nothing. A copy of resolv.conf kept by the case before could otherwise
    // be put back as this machine's file.
    fs::remove_all(state_);
    fs::create_directories(state_);
    fs::remove(tools().resolv_conf);
    fs::remove(kept_resolv_conf(tools()));
    c.make();
    // The new network namespace has no interfaces but its loopback until the pair is made, so
    // pointing finds only up0 and up1 besides it and leaves the machine's own interfaces alone.
    auto run = run_in_namespaces(CLONE_NEWNET, [&] {
      if (!made_interfaces({{"link", "add", "up0", "type", "veth", "peer", "name", "up1"},
                            {"link", "set", "up0", "up"},
                            {"link", "set", "up1", "up"}})) {
        return std::string("skip: cannot make virtual interfaces");
      }
      std::string report = "before\n" + seen();
      // Drops what the log still holds from the case before, whose restore was logged too.
      calls();
      point_dns_at_agent(tools());
      std::string pointing = calls();
      report += "pointed\n" + seen();
      // Reports "both" when resolved's cache was flushed and nscd's flush was the last call.
      // Otherwise the whole log goes into the report, so the failed comparison shows what ran
      // instead.
      report += std::string("flushed ") +
                (pointing.find("resolvectl flush-caches\n") != std::string::npos &&
                         pointing.ends_with("nscd --invalidate=hosts\n")
                     ? "both"
                     : pointing) +
                "\n";
      restore_system_dns(tools());
      return report + "restored\n" + seen();
    });
    if (!run.ran) {
      GTEST_SKIP() << "no network namespace for the interfaces: " << run.report;
    }
    EXPECT_EQ(run.report, std::string("before\n") + c.automatic + "pointed\n" + c.pointed +
                              "flushed both\nrestored\n" + c.automatic)
        << c.set_up;
  }
}

TEST_F(SystemDnsTest, MissingToolsAreNoFailure) {
  NetworkTools missing = tools();
  missing.resolvectl = "/nonexistent/resolvectl";
  missing.nmcli = "/nonexistent/nmcli";
  // With neither service answering, the plain file is what remains, and here even that does not
  // exist.
  EXPECT_EQ(dns_manager(missing), DnsManager::kResolvConf);
  EXPECT_EQ(current_dns_servers(missing), "");
  restore_system_dns(missing);
  // Nothing was kept, so restoring must not create a resolv.conf where there was none.
  EXPECT_FALSE(fs::exists(missing.resolv_conf));
}

TEST_F(SystemDnsTest, ResolvedGetsTheAgentOnEveryInterfaceThatIsUp) {
  stand_in("resolvectl", "", 0);
  stand_in("nmcli", "", 1);
  std::ofstream(tools().resolv_conf) << "nameserver 127.0.0.53\noptions edns0 trust-ad\n";
  fs::create_directories(tools().resolved_servers.parent_path());
  std::ofstream(tools().resolved_servers)
      << "# generated\nnameserver 192.0.2.1\n  nameserver\t2001:db8::1 \nnameservers 1.2.3.4\n"
         "search example.org\n";
  EXPECT_EQ(current_dns_servers(tools()), "192.0.2.1\n2001:db8::1\n");
  calls();
  auto run = run_in_namespaces(CLONE_NEWNET, [&] {
    // Two interfaces up, two down, and the loopback.
    if (!made_interfaces({{"link", "add", "up0", "type", "veth", "peer", "name", "up1"},
                          {"link", "add", "down0", "type", "veth", "peer", "name", "down1"},
                          {"link", "set", "up0", "up"},
                          {"link", "set", "up1", "up"}})) {
      return std::string("skip: cannot make virtual interfaces");
    }
    point_dns_at_agent(tools());
    return calls();
  });
  if (!run.ran) {
    GTEST_SKIP() << "no network namespace to list interfaces in: " << run.report;
  }
  std::string expected = "resolvectl status\n";
  for (const char* name : {"up0", "up1"}) {
    // The domain "~." routes look-ups of all names to this link's servers; without it resolved
    // could prefer those of another link.
    expected += std::string("resolvectl dns ") + name + " 127.0.0.1 ::1\nresolvectl domain " +
                name + " ~.\n";
  }
  // The interfaces come in the kernel's order; either pair order will do.
  std::string swapped =
      "resolvectl status\nresolvectl dns up1 127.0.0.1 ::1\n"
      "resolvectl domain up1 ~.\nresolvectl dns up0 127.0.0.1 ::1\n"
      "resolvectl domain up0 ~.\n";
  EXPECT_TRUE(run.report == expected + "resolvectl flush-caches\n" ||
              run.report == swapped + "resolvectl flush-caches\n")
      << run.report;
}

TEST_F(SystemDnsTest, ResolvConfKeepsTheMachinesFileAndNeverTheAgents) {
  NetworkTools files = tools();
  files.resolvectl = "/nonexistent/resolvectl";
  files.nmcli = "/nonexistent/nmcli";
  const fs::path& conf = files.resolv_conf;
  const fs::path kept = kept_resolv_conf(files);

  // A link to settings managed elsewhere comes back as that link.
  std::ofstream(dir_ / "managed.conf") << "nameserver 192.0.2.7\n";
  fs::create_symlink(dir_ / "managed.conf", conf);
  EXPECT_EQ(current_dns_servers(files), "192.0.2.7\n");
  point_dns_at_agent(files);
  // The link itself is moved aside and a new file takes its place; writing through the link would
  // have changed managed.conf.
  EXPECT_FALSE(fs::is_symlink(conf));
  EXPECT_TRUE(fs::is_symlink(kept));
  const std::string agents = file_text(conf);
  EXPECT_NE(agents.find("nameserver 127.0.0.1\nnameserver ::1\n"), std::string::npos);
  // The file in place now names loopback, so this answer has to come from the kept one: the
  // agent's own address is not reported as the machine's server.
  EXPECT_EQ(current_dns_servers(files), "192.0.2.7\n");
  restore_system_dns(files);
  EXPECT_TRUE(fs::is_symlink(conf));
  EXPECT_EQ(fs::read_symlink(conf), dir_ / "managed.conf");
  // symlink_status looks at the link itself, so a link left behind would be noticed even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(kept)));

  // The agent's file found in place (its copy lost) is not kept as the old one.
  fs::remove(conf);
  std::ofstream(conf) << agents;
  point_dns_at_agent(files);
  // Were it kept, a later restore would put the loopback servers back as if they were the
  // machine's.
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(file_text(conf), agents);

  // No settings at all: the agent's are written, and nothing is kept.
  fs::remove(conf);
  point_dns_at_agent(files);
  EXPECT_EQ(file_text(conf), agents);
  EXPECT_FALSE(fs::exists(kept));
}

// The name of the first question of a DNS query, as "a.b.c".
std::string question_name(const unsigned char* message, size_t size) {
  std::string name;
  // A 12-byte header comes first, then labels, each a length byte followed by that many
  // characters, up to a zero length. For probe.tarnwick.test the lengths 5, 8 and 4 stand at 12,
  // 18 and 27, and the zero at 32 ends the loop.
  for (size_t at = 12; at < size && message[at] != 0; at += message[at] + 1) {
    name += (name.empty() ? "" : ".") +
            std::string(reinterpret_cast<const char*>(message + at + 1), message[at]);
  }
  return name;
}

// Looks `name` up through the system's resolver settings and returns the
// name that reached a DNS server on 127.0.0.1:53 (answered NXDOMAIN), or
// what went wrong.
std::string lookup_reaching_loopback(const std::string& name) {
  UniqueFd server(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound before the look-up is sent, so the query cannot arrive while nothing listens.
  if (bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return "cannot listen on 127.0.0.1:53";
  }
  // Stays the result when the thread gives up, after 5 seconds without a query or on one that is
  // too short. The thread writes it and this function reads it only after join(), so it needs no
  // lock.
  std::string seen = "no query arrived";
  std::thread answer([&] {
    pollfd entry{server.get(), POLLIN, 0};
    if (poll(&entry, 1, 5000) != 1) {
      return;
    }
    unsigned char query[512];
    sockaddr_storage client{};
    socklen_t client_size = sizeof client;
    ssize_t n = recvfrom(server.get(), query, sizeof query, 0, reinterpret_cast<sockaddr*>(&client),
                         &client_size);
    if (n < 12) {
      return;
    }
    seen = question_name(query, static_cast<size_t>(n));
    // The query itself is sent back with two header bytes changed, so its id and question match
    // what the resolver waits for. Without an answer the resolver would sit out its timeout and
    // try again.
    query[2] |= 0x80;                  // a response
    query[3] = (query[3] & 0xF0) | 3;  // NXDOMAIN
    sendto(server.get(), query, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
           client_size);
  });
  // The resolver library keeps the settings it has loaded; this makes it read resolv.conf again,
  // so the query goes to the servers just written.
  res_init();
  unsigned char reply[512];
  // The result is ignored: res_query reports failure for NXDOMAIN, the answer given here, and what
  // counts is the name that arrived.
  res_query(name.c_str(), C_IN, T_A, reply, sizeof reply);
  answer.join();
  return seen;
}

TEST(SystemDnsResolvConf, PointsTheSystemResolverAtTheAgentAndPutsTheOldFileBack) {
  testing_support::ScratchDir scratch;
  // Only the two programs are replaced, by paths that do not exist, so the plain file is used. The
  // other fields keep their defaults, and the test works on /etc/resolv.conf itself.
  NetworkTools tools;
  tools.resolvectl = (scratch / "no-resolvectl").string();
  tools.nmcli = (scratch / "no-nmcli").string();
  const std::string before = "# the machine's own\nnameserver 192.0.2.53\noptions timeout:1\n";
  auto run = run_in_namespaces(CLONE_NEWNET | CLONE_NEWNS, [&] {
    // Has to come first, since the next lines delete and rewrite a file in /etc. A non-empty text
    // is the reason it failed, and the test stops before touching anything.
    if (std::string why = testing_support::overlay_folder("/etc", scratch.path()); !why.empty()) {
      return "skip: " + why;
    }
    std::error_code ignored;
    // resolv.conf is often a link, and writing without removing it first would change the file it
    // points to.
    fs::remove("/etc/resolv.conf", ignored);
    std::ofstream("/etc/resolv.conf") << before;
    std::string report = "servers " + current_dns_servers(tools);
    point_dns_at_agent(tools);
    std::string pointed = file_text("/etc/resolv.conf");
    report += "lookup reached " + lookup_reaching_loopback("probe.tarnwick.test") + "\n";
    report += "servers after " + current_dns_servers(tools);
    // A second pointing must leave the file alone, and above all must not replace the kept
    // original with the agent's own file.
    point_dns_at_agent(tools);  // the 300-second repeat
    report += std::string("repeat ") +
              (file_text("/etc/resolv.conf") == pointed ? "same" : "changed") + ", kept " +
              (file_text(kept_resolv_conf(tools)) == before ? "the machine's" : "another") + "\n";
    restore_system_dns(tools);
    report += std::string("restored ") +
              (file_text("/etc/resolv.conf") == before ? "the machine's" : "another") +
              (fs::exists(kept_resolv_conf(tools)) ? ", copy left" : ", no copy left") + "\n";
    // The agent's file goes last, so the comparison covers its full text, comment lines included.
    return report + pointed;
  });
  if (!run.ran) {
    GTEST_SKIP() << "no network and mount namespace for /etc/resolv.conf: " << run.report;
  }
  EXPECT_EQ(run.report,
            "servers 192.0.2.53\n"
            "lookup reached probe.tarnwick.test\n"
            "servers after 192.0.2.53\n"
            "repeat same, kept the machine's\n"
            "restored the machine's, no copy left\n"
            "# Written by tarnwick-agent: every name is resolved through its family filter.\n"
            "# \"tarnwick-agent restore-dns\" puts the previous file back.\n"
            "nameserver 127.0.0.1\n"
            "nameserver ::1\n");
}

}  // namespace
}  // namespace tarnwick_platform
