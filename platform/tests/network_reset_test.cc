/*
 * Checks which commands the network reset runs by giving it shell scripts in place of the tools.
 * Both scripts append their name and arguments to one log, so its text shows the commands and
 * their order; they exit with 1, so a complete log also shows that a failed call does not stop the
 * later ones.
 */
#include "platform/network_reset.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/tests/scratch_dir.h"

namespace tarnwick_platform {
namespace {

namespace fs = std::filesystem;

// Stand-ins for resolvectl and nft that log their arguments and fail.
class NetworkResetTest : public testing::Test {
 protected:
  NetworkResetTest() {
    for (const char* name : {"resolvectl", "nft"}) {
      fs::path script = dir_ / name;
      std::ofstream(script) << "#!/bin/sh\necho " << name << " \"$@\" >> '" << log_.string()
                            << "'\nexit 1\n";
      fs::permissions(script, fs::perms::owner_all);
    }
  }

  NetworkTools tools() const { return {(dir_ / "resolvectl").string(), (dir_ / "nft").string()}; }

  testing_support::ScratchDir dir_;
  fs::path log_ = dir_ / "calls.log";
};

TEST_F(NetworkResetTest, RevertsEveryInterfaceThenFlushes) {
  reset_interface_dns(tools());
  std::string expected;
  for (const auto& name : network_interfaces()) {
    expected += "resolvectl revert " + name + "\n";
  }
  expected += "resolvectl flush-caches\n";
  EXPECT_EQ(testing_support::file_text(log_), expected);
  // Guards against an empty interface list, with which the comparison above would hold for the
  // flush alone.
  EXPECT_NE(expected.find("revert lo\n"), std::string::npos);
}

TEST_F(NetworkResetTest, DeletesTheAgentsTable) {
  delete_firewall_rules(tools());
  EXPECT_EQ(testing_support::file_text(log_), "nft delete table inet tarnwick\n");
}

// Nothing is compared: the test passes when both calls return.
TEST(NetworkReset, MissingToolsAreNoFailure) {
  NetworkTools missing{"/nonexistent/resolvectl", "/nonexistent/nft"};
  reset_interface_dns(missing);
  delete_firewall_rules(missing);
}

}  // namespace
}  // namespace tarnwick_platform
