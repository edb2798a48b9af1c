// Pairing and discovery end to end: two real agents on a real network (two
// network namespaces made by the test, each agent also in PID and mount
// namespaces of its own), driven through the command API as the app drives
// them. The first has a profile and invites, the second joins; then one of
// them gets a new address and they find each other again over mDNS. Their
// first start also shows what a new install leaves on disk.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/agent/tests/private_agents.h"

namespace tarnwick_agent {
namespace {

using namespace std::chrono_literals;
using tarnwick_platform::testing_support::VethPair;
using testing_support::AgentInstall;
using testing_support::poll_until;
using testing_support::PrivateAgent;
using testing_support::text_value;

// Deadlines only: generous, since CI machines are shared and slow.
constexpr auto kStartLimit = 30s;
// The joiner, still without a profile, asks its inviter every 3 s.
constexpr auto kSyncLimit = 30s;
// A moved address is announced, resolved, then synchronised at once.
constexpr auto kFindLimit = 60s;

constexpr const char* kOk = R"({"type":"ok"})";

std::string plan_day(const std::string& goal_id) {
  return R"({"cmd":"plan_day","goals":[{"id":")" + goal_id +
         R"(","title":"Read","kind":"key","target_minutes":30,"target_count":1,)"
         R"("methods":["honor_declaration"],"weekdays":127,"apps":[],"sites":[]}]})";
}

constexpr const char* kCompleteGoal =
    R"({"cmd":"complete_goal","goal_id":"after-move","method":"honor_declaration","score":100,)"
    R"("minutes":30})";

std::string members_of(const PrivateAgent& agent) {
  return agent.request(R"({"cmd":"members"})");
}

bool holds(const std::string& reply, const std::string& part) {
  return reply.find(part) != std::string::npos;
}

class PairingEndToEndTest : public ::testing::Test {
 protected:
  explicit PairingEndToEndTest(VethPair::Families families = VethPair::Families::kIpv4)
      : network_("pair", 93, families) {}

  void SetUp() override {
    if (!network_.failure().empty())
      GTEST_SKIP() << network_.failure();
    if (!install_.failure().empty())
      GTEST_SKIP() << install_.failure();
    inviter_ = std::make_unique<PrivateAgent>(install_, network_.netns(0));
    joiner_ = std::make_unique<PrivateAgent>(install_, network_.netns(1));
    for (auto* agent : {inviter_.get(), joiner_.get()}) {
      const auto start = agent->wait_until_serving(kStartLimit);
      if (start == PrivateAgent::Start::kRefused)
        GTEST_SKIP() << "cannot make PID and mount namespaces here";
      ASSERT_EQ(start, PrivateAgent::Start::kServing) << agent->log();
    }
  }

  // Pairs the joiner with the inviter, which has a profile; the six digits
  // both showed.
  std::string pair() {
    // A working day that lasts all day, with nothing to do yet.
    EXPECT_EQ(inviter_->request(testing_support::all_day_profile(0)), kOk);
    const std::string offer = text_value(inviter_->request(R"({"cmd":"pairing_offer"})"));
    // The offer carries the inviter's address of each family the link has.
    if (!network_.address(0).empty()) {
      EXPECT_TRUE(holds(offer, "\"" + network_.address(0) + ":47800\"")) << offer;
    }
    if (!network_.address6(0).empty()) {
      EXPECT_TRUE(holds(offer, "\"[" + network_.address6(0) + "]:47800\"")) << offer;
    }
    EXPECT_EQ(inviter_->request(R"({"cmd":"pairing_poll"})"),
              R"({"type":"maybe_text","value":null})");

    const std::string joined = joiner_->request(testing_support::join_request(offer, "Laptop"));
    const std::string digits = text_value(joined);
    EXPECT_EQ(digits.size(), 6u) << joined << "\n" << joiner_->log();
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << joined;
    EXPECT_EQ(text_value(inviter_->request(R"({"cmd":"pairing_poll"})")), digits);
    return digits;
  }

  VethPair network_;
  AgentInstall install_;
  std::unique_ptr<PrivateAgent> inviter_;
  std::unique_ptr<PrivateAgent> joiner_;
};

// The entries under `folder` that anyone but their owner may read, write or
// enter, with their modes.
std::vector<std::string> open_to_others(const std::filesystem::path& folder) {
  std::vector<std::string> open;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    struct stat seen {};
    if (lstat(entry.path().c_str(), &seen) == 0 && !S_ISLNK(seen.st_mode) &&
        (seen.st_mode & 077) != 0) {
      open.push_back(entry.path().filename().string() + " " + std::to_string(seen.st_mode & 0777));
    }
  }
  return open;
}

TEST_F(PairingEndToEndTest, AFirstStartLeavesNothingOfTheDataAndKeyFoldersToOthers) {
  // A profile, so that the store has written its log too.
  ASSERT_EQ(inviter_->request(testing_support::all_day_profile(0)), kOk);
  // Each folder with a file that shows the start has written there.
  const std::pair<const char*, const char*> folders[] = {{"/var/lib/tarnwick", "core.db-wal"},
                                                         {"/etc/tarnwick", "host.key"}};
  for (const auto& [folder, written] : folders) {
    const auto seen = inviter_->seen_from_outside(folder);
    ASSERT_TRUE(std::filesystem::exists(seen / written)) << folder << "/" << written;
    EXPECT_EQ(open_to_others(seen), std::vector<std::string>{}) << folder;
  }
}

TEST_F(PairingEndToEndTest, TheJoinerBecomesAMemberAndTheyFindEachOtherAfterAnAddressMove) {
  const std::string digits = pair();
  ASSERT_FALSE(digits.empty());
  // Before the confirmation the joiner is nobody's member.
  EXPECT_EQ(members_of(*joiner_), R"({"type":"members","members":[]})");
  ASSERT_EQ(inviter_->request(R"({"cmd":"pairing_confirm"})"), kOk);
  const std::string members = members_of(*inviter_);
  ASSERT_TRUE(holds(members, R"("label":"Laptop")")) << members;

  // The joiner asks its inviter on its own rhythm and takes the whole log:
  // the members, the configuration, the day.
  EXPECT_EQ(poll_until(
                kSyncLimit, [&] { return members_of(*joiner_); },
                [&](const std::string& seen) { return seen == members; }),
            members)
      << joiner_->log();
  for (const char* command : {R"({"cmd":"active_config"})", R"({"cmd":"today_goals"})"}) {
    EXPECT_EQ(joiner_->request(command), inviter_->request(command)) << command;
  }
  EXPECT_TRUE(holds(joiner_->request(R"({"cmd":"diagnostic_report","platform":[]})"),
                    "profile=personal role=Owner members=2"));
  // Pairing is over: nothing is left to poll.
  EXPECT_TRUE(holds(inviter_->request(R"({"cmd":"pairing_poll"})"), "no pairing in progress"));

  // The inviter gets a new address: the one the joiner had from the offer
  // leads nowhere now, and the inviter never had one of the joiner's but
  // from mDNS. From here on they meet only at addresses that mDNS found: the
  // inviter plans a goal, the joiner sees it and completes it, the inviter
  // sees it completed.
  ASSERT_TRUE(network_.move_address(0, 9));
  ASSERT_EQ(inviter_->request(plan_day("after-move")), kOk);
  const std::string goals = poll_until(
      kFindLimit, [&] { return joiner_->request(R"({"cmd":"today_goals"})"); },
      [](const std::string& seen) { return holds(seen, "after-move"); });
  ASSERT_TRUE(holds(goals, "after-move")) << "joiner:\n"
                                          << joiner_->log() << "\ninviter:\n"
                                          << inviter_->log();
  ASSERT_EQ(joiner_->request(kCompleteGoal), kOk);
  const std::string completed =
      R"("goal_id":"after-move","title":"Read","kind":"key","done_count":1)";
  EXPECT_TRUE(holds(poll_until(
                        kFindLimit, [&] { return inviter_->request(R"({"cmd":"status"})"); },
                        [&](const std::string& seen) { return holds(seen, completed); }),
                    completed))
      << "joiner:\n"
      << joiner_->log() << "\ninviter:\n"
      << inviter_->log();
}

// The same two agents on a link with IPv6 unique-local addresses only, and
// on one with both families: they pair and replicate all the same.
class PairingOverIpv6Test : public PairingEndToEndTest,
                            public ::testing::WithParamInterface<VethPair::Families> {
 protected:
  PairingOverIpv6Test() : PairingEndToEndTest(GetParam()) {}
};

TEST_P(PairingOverIpv6Test, TheJoinerBecomesAMemberAndTakesTheInvitersPlans) {
  ASSERT_FALSE(pair().empty());
  ASSERT_EQ(inviter_->request(R"({"cmd":"pairing_confirm"})"), kOk);
  const std::string members = members_of(*inviter_);
  EXPECT_EQ(poll_until(
                kSyncLimit, [&] { return members_of(*joiner_); },
                [&](const std::string& seen) { return seen == members; }),
            members)
      << "joiner:\n"
      << joiner_->log() << "\ninviter:\n"
      << inviter_->log();

  ASSERT_EQ(inviter_->request(plan_day("over-ipv6")), kOk);
  EXPECT_TRUE(holds(poll_until(
                        kSyncLimit, [&] { return joiner_->request(R"({"cmd":"today_goals"})"); },
                        [](const std::string& seen) { return holds(seen, "over-ipv6"); }),
                    "over-ipv6"))
      << "joiner:\n"
      << joiner_->log() << "\ninviter:\n"
      << inviter_->log();
}

INSTANTIATE_TEST_SUITE_P(Families, PairingOverIpv6Test,
                         ::testing::Values(VethPair::Families::kIpv6, VethPair::Families::kBoth),
                         [](const auto& info) {
                           return info.param == VethPair::Families::kIpv6 ? "Ipv6Only"
                                                                          : "BothFamilies";
                         });

}  // namespace
}  // namespace tarnwick_agent
