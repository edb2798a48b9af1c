// The embedded mDNS responder on a real network: two network namespaces
// made by the test, joined by a veth pair, nothing of the host's network
// touched. One side announces, the other browses with our responder or with
// python3-zeroconf, a client nobody here wrote.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/spawn.h"

extern char** environ;

namespace tarnwick_platform {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kInstance = "0123456789abcdef";

// Runs a program to its end; its standard output, or none when it failed.
std::optional<std::string> run(const std::vector<std::string>& args) {
  auto result = run_program(args.front(), {args.begin() + 1, args.end()});
  if (!result || !result->succeeded()) return std::nullopt;
  return std::move(result->out);
}

// A program left running until the end of the test.
class Background {
 public:
  explicit Background(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = 0;
};

// Two namespaces, "a" at 10.77.<n>.1 and "b" at 10.77.<n>.2, on one veth link.
class TwoHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const std::string id = std::to_string(::getpid() % 100000);
    a_ = "twk-mdns-" + id + "-a";
    b_ = "twk-mdns-" + id + "-b";
    const std::string link_a = "twkm" + id + "a", link_b = "twkm" + id + "b";
    subnet_ = "10.77." + std::to_string(::getpid() % 250) + ".";
    made_ = run({kIp, "netns", "add", a_}).has_value() && run({kIp, "netns", "add", b_}).has_value();
    if (!made_ ||
        !run({kIp, "link", "add", link_a, "netns", a_, "type", "veth", "peer", "name", link_b,
              "netns", b_}) ||
        !run({kIp, "-n", a_, "addr", "add", subnet_ + "1/24", "dev", link_a}) ||
        !run({kIp, "-n", b_, "addr", "add", subnet_ + "2/24", "dev", link_b}) ||
        !run({kIp, "-n", a_, "link", "set", link_a, "up"}) ||
        !run({kIp, "-n", b_, "link", "set", link_b, "up"}) ||
        !run({kIp, "-n", a_, "link", "set", "lo", "up"}) ||
        !run({kIp, "-n", b_, "link", "set", "lo", "up"})) {
      GTEST_SKIP() << "cannot make two network namespaces joined by veth here";
    }
    link_a_ = link_a;
  }

  void TearDown() override {
    if (made_) {
      run({kIp, "netns", "delete", a_});
      run({kIp, "netns", "delete", b_});
    }
  }

  std::vector<std::string> in(const std::string& netns, std::vector<std::string> args) {
    std::vector<std::string> all = {kIp, "netns", "exec", netns};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  std::string a_, b_, subnet_, link_a_;
  bool made_ = false;
};

TEST_F(TwoHosts, AnAnnouncementIsResolvedOnTheOtherHostAndFollowsItsAddress) {
  Background announcer(in(a_, {TWK_MDNS_PROBE, "announce", kInstance, "47800", "40"}));
  auto first = run(in(b_, {TWK_MDNS_PROBE, "browse", "8"}));
  ASSERT_TRUE(first);
  EXPECT_NE(first->find(std::string(kInstance) + "._twk._udp.local. " + subnet_ + "1 47800"),
            std::string::npos)
      << *first;

  // The responder follows the host's addresses: a browser started after the
  // change finds the new one.
  ASSERT_TRUE(run({kIp, "-n", a_, "addr", "del", subnet_ + "1/24", "dev", link_a_}));
  ASSERT_TRUE(run({kIp, "-n", a_, "addr", "add", subnet_ + "9/24", "dev", link_a_}));
  auto second = run(in(b_, {TWK_MDNS_PROBE, "browse", "8"}));
  ASSERT_TRUE(second);
  EXPECT_NE(second->find(std::string(kInstance) + "._twk._udp.local. " + subnet_ + "9 47800"),
            std::string::npos)
      << *second;
}

TEST_F(TwoHosts, ZeroconfSeesTheInstancePortAndEmptyTxt) {
  if (!run({"/usr/bin/python3", "-c", "import zeroconf"})) {
    GTEST_SKIP() << "python3-zeroconf is not installed";
  }
  Background announcer(in(a_, {TWK_MDNS_PROBE, "announce", kInstance, "47800", "40"}));
  constexpr const char* kScript = R"(
import time, zeroconf
zc = zeroconf.Zeroconf(interfaces=zeroconf.InterfaceChoice.All)
seen = []
class Listener(zeroconf.ServiceListener):
    def add_service(self, zc, type_, name): seen.append(name)
    def update_service(self, zc, type_, name): pass
    def remove_service(self, zc, type_, name): pass
zeroconf.ServiceBrowser(zc, "_twk._udp.local.", Listener())
end = time.time() + 10
while not seen and time.time() < end: time.sleep(0.2)
for name in seen:
    info = zc.get_service_info("_twk._udp.local.", name, timeout=3000)
    if info: print(name, info.port, repr(info.text))
zc.close()
)";
  auto out = run(in(b_, {"/usr/bin/python3", "-c", kScript}));
  ASSERT_TRUE(out);
  // An empty TXT record holds one empty string, its length byte 0.
  EXPECT_NE(out->find(std::string(kInstance) + "._twk._udp.local. 47800 b'\\x00'"),
            std::string::npos)
      << *out;
}

}  // namespace
}  // namespace tarnwick_platform
