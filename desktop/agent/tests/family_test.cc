/*
 * Drives FamilyFilter minute by minute against a double of the system and compares the exact order
 * of calls, the upstream file and the log. Each cycle asks for the role; a minor's device gets the
 * resolver, then the firewall, then the DNS settings, and another role or a dead resolver has them
 * restored. The fake clock makes the five-minute interval testable without waiting. Most tests
 * call cycle() directly, while two run family_filter_thread with a sleep function of their own.
 */
#include "desktop/agent/family.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>

#include "desktop/agent/logger.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;
using tarnwick_core::Role;
using tarnwick_platform::testing_support::file_text;

// Records every call in order and answers as the test sets.
class FamilyDouble final : public FamilySystem {
 public:
  // Empty stands for a device without a profile.
  std::optional<Role> role;
  std::string system_servers;
  // Answers both start_resolver and resolver_listens, so clearing it before the first cycle makes
  // the start fail, and clearing it later makes a running resolver stop.
  bool resolver_runs = true;
  bool settings_left = false;
  tarnwick_core::CategorySet category_set;
  std::vector<std::string> calls;

  std::optional<Role> my_role() override {
    calls.push_back("role");
    return role;
  }
  uint32_t use_category_list(tarnwick_core::CategorySet domains) override {
    calls.push_back("categories");
    category_set = std::move(domains);
    return static_cast<uint32_t>(category_set.size());
  }
  std::string current_dns_servers() override {
    calls.push_back("servers");
    return system_servers;
  }
  bool start_resolver(std::vector<asio::ip::udp::endpoint> upstream) override {
    std::string call = "resolver";
    for (const auto& server : upstream) {
      std::ostringstream text;
      text << server;
      call += " " + text.str();
    }
    calls.push_back(call);
    return resolver_runs;
  }
  // Not recorded, so the expected call lists do not depend on how often the filter checks.
  bool resolver_listens() override { return resolver_runs; }
  void block_encrypted_dns() override { calls.push_back("firewall"); }
  void point_dns_at_agent() override { calls.push_back("dns"); }
  bool filter_settings_present() override {
    calls.push_back("settings?");
    return settings_left;
  }
  void restore_dns(const fs::path& upstream_file) override {
    // The file name alone, as the scratch folder's path is not known to the expected lists.
    calls.push_back("restore " + upstream_file.filename().string());
  }

  // The calls since the last look.
  std::vector<std::string> take_calls() { return std::exchange(calls, {}); }
};

using Calls = std::vector<std::string>;

class FamilyFilterTest : public testing::Test {
 protected:
  FamilyFilterTest() {
    // The lists folder stays empty, so a filter that starts logs the missing category list unless
    // the test writes one.
    fs::create_directories(install_ / "lists");
    fs::create_directories(data_);
    install_logger(Logger::open(dir_ / "agent.log"));
    clock_.set_tick_ms(5'000'000);
  }
  ~FamilyFilterTest() override { install_logger(nullptr); }

  FamilySettings settings() const {
    return {install_, data_, std::string(tarnwick_core::kPlaceholderPublicKey)};
  }

  // Runs one cycle and then lets the thread's minute pass.
  bool cycle(FamilyFilter& filter) {
    // The cycle runs before the clock moves: the first sees the starting tick, the sixth sees it
    // plus 300,000 ms.
    bool goes_on = filter.cycle();
    clock_.advance_ms(60'000);
    return goes_on;
  }

  // The log's lines without their time stamps.
  std::string log_lines() {
    std::string lines;
    std::istringstream in(file_text(dir_ / "agent.log"));
    for (std::string line; std::getline(in, line);) {
      // Cuts after the first space only. Levels are padded to five characters, so " INFO" keeps
      // its leading space and "ERROR" has none. In a line without a space, npos + 1 wraps to 0 and
      // the whole line stays.
      lines += line.substr(line.find(' ') + 1) + "\n";
    }
    return lines;
  }

  tarnwick_platform::testing_support::ScratchDir dir_;
  fs::path install_ = dir_ / "install";
  fs::path data_ = dir_ / "data";
  fs::path upstream_ = data_ / "upstream.txt";
  tarnwick_platform::FakeClock clock_;
  FamilyDouble system_;
};

// Leftover settings are looked for in the first cycle only; the later ones just ask for the role,
// even when it changes between owner and guardian.
TEST_F(FamilyFilterTest, ANonMembersDeviceOnlyHasItsRoleAsked) {
  FamilyFilter filter(system_, settings(), clock_);
  for (auto role :
       {std::optional<Role>(), std::optional(Role::kOwner), std::optional(Role::kGuardian)}) {
    system_.role = role;
    EXPECT_TRUE(cycle(filter));
  }
  EXPECT_EQ(system_.take_calls(), (Calls{"role", "settings?", "role", "role"}));
  EXPECT_FALSE(fs::exists(upstream_));
  EXPECT_EQ(log_lines(), "");
}

TEST_F(FamilyFilterTest, SettingsAnEarlierRunLeftOnADeviceNoLongerFilteredAreUndoneOnce) {
  system_.role = Role::kGuardian;
  // The double goes on reporting leftover settings after the restore, so a filter that looked
  // again would restore twice and fail the comparison.
  system_.settings_left = true;
  FamilyFilter filter(system_, settings(), clock_);
  for (int minute = 0; minute < 3; ++minute) {
    EXPECT_TRUE(cycle(filter));
  }
  EXPECT_EQ(system_.take_calls(),
            (Calls{"role", "settings?", "restore upstream.txt", "role", "role"}));
  EXPECT_EQ(log_lines(),
            " INFO tarnwick_agent::family: family-mode web filter off: DNS settings restored\n");
}

TEST_F(FamilyFilterTest, StartsOnceForAMinorAndPointsTheDnsEveryFiveMinutes) {
  FamilyFilter filter(system_, settings(), clock_);
  cycle(filter);  // no profile yet
  system_.role = Role::kMinor;
  system_.system_servers =
      "127.0.0.1\n::1\n192.0.2.1\n2001:db8::1\nfe80::1%12\n0.0.0.0\n192.0.2.1:53\n";
  EXPECT_TRUE(cycle(filter));
  EXPECT_EQ(system_.take_calls(),
            (Calls{"role", "settings?", "role", "servers", "resolver 192.0.2.1:53 [2001:db8::1]:53",
                   "firewall", "dns"}));
  EXPECT_EQ(file_text(upstream_), "192.0.2.1\n2001:db8::1");
  const std::string started =
      " WARN tarnwick_agent::common: no category list in the installation\n"
      " INFO tarnwick_agent::family: family-mode web filter active\n";
  EXPECT_EQ(log_lines(), started);

  // Five more minutes: the DNS again in the first cycle at or past them.
  for (int minute = 1; minute <= 5; ++minute) {
    // The DNS was last pointed one minute before the first of these cycles, so they run 1 to 5
    // minutes after it and only the fifth reaches the interval. The firewall is not set again.
    cycle(filter);
  }
  EXPECT_EQ(system_.take_calls(), (Calls{"role", "role", "role", "role", "role", "dns"}));

  // Another role undoes the settings once; back to a minor, the resolver
  // that still runs gets them again.
  system_.role = Role::kGuardian;
  // Six cycles carry the clock past the next five-minute mark, which shows that the DNS is not
  // pointed at the agent while the role is another.
  for (int minute = 1; minute <= 6; ++minute) {
    cycle(filter);
  }
  system_.role = Role::kMinor;
  cycle(filter);
  // Neither "servers" nor "resolver" appears after the return to a minor: the resolver was not
  // started a second time.
  EXPECT_EQ(system_.take_calls(), (Calls{"role", "restore upstream.txt", "role", "role", "role",
                                         "role", "role", "role", "firewall", "dns"}));
  EXPECT_EQ(log_lines(), started +
                             " INFO tarnwick_agent::family: family-mode web filter off: DNS "
                             "settings restored\n"
                             " INFO tarnwick_agent::family: family-mode web filter active\n");
}

TEST_F(FamilyFilterTest, AnUpstreamFileIsReadStrictlyAndTheSystemIsNotAsked) {
  std::ofstream(upstream_) << "127.0.0.1\n192.0.2.1\r\n192.0.2.1:53\nhost.example\n127.1\n"
                              "::ffff:127.0.0.1\n  2001:DB8::2  \n# comment\n192.0.2.1";
  system_.role = Role::kMinor;
  FamilyFilter filter(system_, settings(), clock_);
  cycle(filter);
  EXPECT_EQ(
      system_.take_calls(),
      (Calls{"role", "resolver 192.0.2.1:53 [2001:db8::2]:53 192.0.2.1:53", "firewall", "dns"}));
}

TEST_F(FamilyFilterTest, WithoutAUsableServerNoFileIsWrittenAndTheResolverStartsEmpty) {
  system_.role = Role::kMinor;
  system_.system_servers = "127.0.0.53\n::1\nresolver.example\n";
  FamilyFilter filter(system_, settings(), clock_);
  cycle(filter);
  EXPECT_EQ(system_.take_calls(), (Calls{"role", "servers", "resolver", "firewall", "dns"}));
  // A file left here would be read at the next start in place of asking the system, so none is
  // written when no server was found.
  EXPECT_FALSE(fs::exists(upstream_));
}

TEST_F(FamilyFilterTest, AResolverThatDoesNotListenLeavesTheSettingsRestoredAndEndsTheThread) {
  // Another program holds port 53, or the run time cannot start: whatever
  // an earlier run pointed at the agent goes back, and nothing new is set.
  system_.role = Role::kMinor;
  system_.resolver_runs = false;
  std::ofstream(upstream_) << "192.0.2.1";
  FamilyFilter filter(system_, settings(), clock_);
  std::atomic<bool> shutdown{false};
  int sleeps = 0;
  family_filter_thread(filter, shutdown, [&](std::chrono::seconds) { ++sleeps; });
  // The shutdown flag stays false, so the thread returned because its first cycle said not to go
  // on, before any pause.
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(system_.take_calls(), (Calls{"role", "resolver 192.0.2.1:53", "restore upstream.txt"}));
  EXPECT_EQ(log_lines(),
            " WARN tarnwick_agent::common: no category list in the installation\n"
            "ERROR tarnwick_agent::family: the local DNS does not listen: DNS settings "
            "restored\n");
}

TEST_F(FamilyFilterTest, AResolverThatStopsListeningLeavesTheSettingsRestored) {
  system_.role = Role::kMinor;
  std::ofstream(upstream_) << "192.0.2.1";
  FamilyFilter filter(system_, settings(), clock_);
  EXPECT_TRUE(cycle(filter));
  // Drops the calls of the successful start, so the comparison below covers the failing cycle
  // alone.
  system_.take_calls();
  system_.resolver_runs = false;
  EXPECT_FALSE(cycle(filter));
  EXPECT_EQ(system_.take_calls(), (Calls{"role", "restore upstream.txt"}));
  EXPECT_NE(log_lines().find("ERROR tarnwick_agent::family: the local DNS stopped listening: "
                             "DNS settings restored\n"),
            std::string::npos);
}

TEST_F(FamilyFilterTest, TheThreadSleepsAMinuteBetweenCyclesUntilShutdown) {
  FamilyFilter filter(system_, settings(), clock_);
  std::atomic<bool> shutdown{false};
  std::vector<std::chrono::seconds> sleeps;
  family_filter_thread(filter, shutdown, [&](std::chrono::seconds pause) {
    sleeps.push_back(pause);
    // Set during the third pause, so the loop has to see the flag after sleeping and start no
    // fourth cycle. No real time passes.
    shutdown = sleeps.size() == 3;
  });
  EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>(3, std::chrono::seconds(60)));
  EXPECT_EQ(system_.take_calls(), (Calls{"role", "settings?", "role", "role"}));
}

// The output of a command line made only of the test's own paths.
std::string output_of(const std::string& command) {
  std::string out;
  // With standard input from /dev/null, a program that asks a question reads end of file instead
  // of waiting.
  if (FILE* pipe = popen((command + " </dev/null").c_str(), "r")) {
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) {
      out.append(buffer, n);
    }
    // pclose waits for the command and returns its exit status, so a failing command fails the
    // test.
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  return out;
}

// Three filters start one after another on the same folder, each with one more condition met: a
// list alone, a signature, and the matching key. A list that is not accepted is logged but does
// not keep the filter from starting.
TEST_F(FamilyFilterTest, TheCategoryListLoadsOnlyWithItsSignatureAndTheBuildsKey) {
  const fs::path list = install_ / "lists" / "categories.txt";
  std::ofstream(list) << "example.net\nexample.com\n";
  system_.role = Role::kMinor;
  std::ofstream(upstream_) << "";

  {  // a list without its signature
    FamilyFilter filter(system_, settings(), clock_);
    cycle(filter);
  }
  // -W makes a key pair without a password, so neither this command nor the signing needs anyone
  // to type one.
  output_of("/usr/bin/minisign -G -W -p " + (dir_ / "key.pub").string() + " -s " +
            (dir_ / "key.sec").string() + " >/dev/null");
  // Without a name for its output, minisign writes the signature beside the list with ".minisig"
  // appended.
  output_of("/usr/bin/minisign -S -s " + (dir_ / "key.sec").string() + " -m " + list.string() +
            " >/dev/null");
  {  // a signed list, and a build with no real key
    FamilyFilter filter(system_, settings(), clock_);
    cycle(filter);
  }
  const std::string pub = file_text(dir_ / "key.pub");
  FamilySettings with_key = settings();
  // The public key file starts with a comment line; the setting takes what follows the first
  // newline, the encoded key.
  with_key.category_list_key = pub.substr(pub.find('\n') + 1);
  {
    FamilyFilter filter(system_, with_key, clock_);
    cycle(filter);
  }
  EXPECT_EQ(system_.category_set, (tarnwick_core::CategorySet{"example.net", "example.com"}));
  const std::string active = " INFO tarnwick_agent::family: family-mode web filter active\n";
  // "active" appears once per filter, and the two rejected starts differ: a list without a
  // signature is reported like a missing one, while the placeholder key fails to decode.
  EXPECT_EQ(log_lines(),
            " WARN tarnwick_agent::common: no category list in the installation\n" + active +
                " WARN tarnwick_agent::common: category list rejected error=crypto: Invalid "
                "encoding in minisign data\n" +
                active + " INFO tarnwick_agent::common: category list loaded domains=2\n" + active);
}

}  // namespace
}  // namespace tarnwick_agent
