// The embedded mDNS responder on a real network: two network namespaces
// made by the test, joined by a veth pair, nothing of the host's network
// touched. One side announces, the other browses with our responder or with
// python3-zeroconf, a client nobody here wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "platform/tests/veth_pair.h"

extern char** environ;

namespace tarnwick_platform {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kInstance = "0123456789abcdef";

// Runs a program to its end; its standard output, or none when it failed.
std::optional<std::string> run(const std::vector<std::string>& args) {
  auto result = run_program(args.front(), {args.begin() + 1, args.end()});
  if (!result || !result->succeeded())
    return std::nullopt;
  return std::move(result->out);
}

// A program left running until the end of the test.
class Background {
 public:
  explicit Background(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      pid_ = 0;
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

// Two namespaces, "a" (side 0) and "b" (side 1), on one veth link.
class TwoHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!network_.failure().empty())
      GTEST_SKIP() << network_.failure();
    a_ = network_.netns(0);
    b_ = network_.netns(1);
  }

  std::vector<std::string> in(const std::string& netns, std::vector<std::string> args) {
    std::vector<std::string> all = {kIp, "netns", "exec", netns};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  testing_support::VethPair network_{"mdns", 77};
  std::string a_, b_;
};

TEST_F(TwoHosts, AnAnnouncementIsResolvedOnTheOtherHostAndFollowsItsAddress) {
  Background announcer(in(a_, {TWK_MDNS_PROBE, "announce", kInstance, "47800", "40"}));
  auto first = run(in(b_, {TWK_MDNS_PROBE, "browse", "8"}));
  ASSERT_TRUE(first);
  EXPECT_NE(
      first->find(std::string(kInstance) + "._twk._udp.local. " + network_.address(0) + " 47800"),
      std::string::npos)
      << *first;

  // The responder follows the host's addresses: a browser started after the
  // change finds the new one.
  ASSERT_TRUE(network_.move_address(0, 9));
  auto second = run(in(b_, {TWK_MDNS_PROBE, "browse", "8"}));
  ASSERT_TRUE(second);
  EXPECT_NE(
      second->find(std::string(kInstance) + "._twk._udp.local. " + network_.address(0) + " 47800"),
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
