// The embedded mDNS responder on a real network: two network namespaces
// made by the test, joined by a veth pair, nothing of the host's network
// touched. One side announces, the other browses with our responder or with
// python3-zeroconf, a client nobody here wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.h"
#include "platform/tests/scratch_dir.h"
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

// A program left running until the end of the test, its standard output
// going to `output` when one is named.
class Background {
 public:
  explicit Background(const std::vector<std::string>& args,
                      const std::filesystem::path& output = "/dev/null") {
    std::vector<char*> argv;
    for (const auto& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
      pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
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

// Whether the file `path` holds the line `line` within a minute: deadlines
// only, generous for a loaded machine.
bool comes_to_hold(const std::filesystem::path& path, const std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (testing_support::file_text(path).find(line + "\n") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

TEST_F(TwoHosts, ABrowserThatRunsOnReportsTheNewIpv4AddressOfAMovedHost) {
  Background announcer(in(a_, {TWK_MDNS_PROBE, "announce", kInstance, "47800", "180"}));
  testing_support::ScratchDir scratch;
  const auto seen = scratch.path() / "browse.txt";
  Background browser(in(b_, {TWK_MDNS_PROBE, "browse", "180"}), seen);
  const auto line = [&] {
    return std::string(kInstance) + "._twk._udp.local. " + network_.address(0) + " 47800";
  };
  ASSERT_TRUE(comes_to_hold(seen, line())) << testing_support::file_text(seen);
  ASSERT_TRUE(network_.move_address(0, 9));
  EXPECT_TRUE(comes_to_hold(seen, line())) << testing_support::file_text(seen);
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
