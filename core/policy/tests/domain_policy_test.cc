/*
 * Checks how DomainPolicy answers DNS questions on devices that are no minor's and through a
 * minor's day: locked, asleep, in focus, open, or without a status. The tests build a profile,
 * append events to its log and ask at chosen times, which are passed in, so nothing waits on a
 * real clock. The policy keeps its rule and its blocked sites between queries, so the order and
 * times of the queries within a test matter.
 */
#include "core/policy/domain_policy.h"

#include <gtest/gtest.h>

#include "core/tests/profile_fixture.h"

namespace tarnwick_core {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of PolicyDecision; inside the unnamed namespace below it would not be found.
void PrintTo(const PolicyDecision& decision, std::ostream* out) {
  *out << "action " << static_cast<int>(decision.action) << " " << decision.safe_host;
}

namespace {

using testing::kProfileStart;
using Action = PolicyDecision::Action;

constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;
// Midnight UTC after the profile was made; the tests run at offset 0.
constexpr int64_t kMidnight = (kProfileStart / kDay + 1) * kDay;
constexpr int64_t kTenAm = kMidnight + 10 * kHour;  // locked: the key goal is open
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;

// Wakes at 07:00, sleeps at 23:00; one key goal whose focus sessions allow
// Example.ORG and the video site's bare domain.
Config minor_config() {
  Config config;
  config.schedule = {{420}, {1380}};
  config.permits_per_day = 3;
  config.permit_minutes = 30;
  // The values follow the member order of Goal: 25 minutes, a count of 1, and 127, which sets
  // weekday bits 0 to 6, so the goal is due on whatever day a test moves to.
  Goal read{"read", "Read", GoalKind::kKey, 25, 1, {GoalMethod::kFocusSession}, 127, {}, {}};
  // The first entry must match example.org once normalised. The single dot normalises to an empty
  // string and must not match every name.
  read.sites = {" Example.ORG ", "youtube.com", "."};
  config.goals = {read};
  return config;
}

PolicyDecision forward() {
  return {Action::kForward, {}};
}
PolicyDecision name_error() {
  return {Action::kNameError, {}};
}
PolicyDecision safe(std::string host) {
  return {Action::kForwardSafe, std::move(host)};
}

struct Query {
  std::string name;
  uint16_t type;
  PolicyDecision expected;
};

class DomainPolicyTest : public testing::ProfileFixture {
 protected:
  void minor_profile() { create_profile(Role::kMinor, {}, minor_config()); }

  PolicyDecision ask(int64_t now, std::string_view name, uint16_t type = kTypeA) {
    return policy_->decide(now, 0, DnsQuestion{name, type});
  }

  void expect_all(int64_t now, const std::vector<Query>& queries) {
    for (const auto& query : queries)
      EXPECT_EQ(ask(now, query.name, query.type), query.expected) << query.name;
  }

  // The counts of the blocked_attempts events this device wrote, in order.
  std::vector<uint16_t> reported_counts() {
    std::vector<uint16_t> counts;
    for (const auto& kind : stored_kinds()) {
      if (const auto* blocked = std::get_if<EventKind::BlockedAttempts>(&kind.value))
        counts.push_back(blocked->count);
    }
    return counts;
  }

  std::unique_ptr<DomainPolicy> policy_;

  void SetUp() override {
    ProfileFixture::SetUp();
    policy_ = std::make_unique<DomainPolicy>(core_);
  }
};

TEST_F(DomainPolicyTest, DevicesThatAreNoMinorsPassEveryQueryOnUnchanged) {
  const std::vector<Query> queries = {
      {"example.org", kTypeA, forward()},      {"www.youtube.com", kTypeA, forward()},
      {"www.google.de", kTypeAaaa, forward()}, {"example.org", kTypeHttps, forward()},
      {"example.org", kTypeSvcb, forward()},
  };
  expect_all(kTenAm, queries);  // no profile yet
  create_profile(Role::kGuardian, {}, minor_config());
  policy_->use_category_list({"example.org"});
  // A day later the rule from before the profile is too old to be reused, so these answers reflect
  // the guardian role; the listed example.org is still forwarded.
  expect_all(kTenAm + kDay, queries);
  EXPECT_TRUE(reported_counts().empty());
}

TEST_F(DomainPolicyTest, LockedOrAsleepReachesOnlyTheReachableHosts) {
  minor_profile();
  // Subdomains match only at a label boundary: web.whatsapp.com passes, notwhatsapp.com does not.
  // An HTTPS question gets an empty answer even for a reachable host.
  const std::vector<Query> queries = {
      {"whatsapp.com", kTypeA, forward()},
      {"web.WhatsApp.com.", kTypeAaaa, forward()},
      {"time.apple.com", kTypeA, forward()},
      {"notwhatsapp.com", kTypeA, name_error()},
      {"example.org", kTypeA, name_error()},  // a focus site, but no focus now
      {"www.youtube.com", kTypeA, name_error()},
      {"whatsapp.com", kTypeHttps, {Action::kEmptyAnswer, {}}},
      {"", kTypeA, name_error()},
  };
  expect_all(kTenAm, queries);
  expect_all(kMidnight + kDay + 2 * kHour, queries);  // 02:00: the sleep window
  // Names blocked outside the open day are not counted.
  ask(kTenAm + kDay, "example.org");
  // The query above comes after the next day's 07:00 wake, so it would have reported any count
  // kept until then.
  EXPECT_TRUE(reported_counts().empty());
}

TEST_F(DomainPolicyTest, FocusAddsTheSessionsSitesWithTheirSubdomains) {
  minor_profile();
  append(kTenAm, EventKind{EventKind::FocusStarted{"read"}});
  // The name example.org.evil.net merely begins with a focus site and is refused. Hosts reachable
  // while locked stay so, and YouTube, though listed by the goal, still goes to its restricted
  // host.
  expect_all(kTenAm, {
                         {"example.org", kTypeA, forward()},
                         {"a.example.org", kTypeA, forward()},
                         {"WWW.Example.ORG.", kTypeAaaa, forward()},
                         {"badexample.org", kTypeA, name_error()},
                         {"example.org.evil.net", kTypeA, name_error()},
                         {"whatsapp.net", kTypeA, forward()},
                         {"www.youtube.com", kTypeA, safe("restrict.youtube.com")},
                         {"www.youtube.com", kTypeAaaa, safe("restrict.youtube.com")},
                         {"example.org", kTypeSvcb, {Action::kEmptyAnswer, {}}},
                     });
}

TEST_F(DomainPolicyTest, OpenDayBlocksTheCategoryListAndEnforcesSafeSearch) {
  minor_profile();
  EXPECT_EQ(policy_->use_category_list({"example.net", "example.com"}), 2u);
  // The second list is ignored and the size of the first returned, which is why other.example is
  // forwarded below.
  EXPECT_EQ(policy_->use_category_list({"other.example"}), 2u);  // filled once
  append(kTenAm, EventKind{EventKind::PassStarted{30}});
  expect_all(kTenAm, {
                         {"www.example.net", kTypeA, name_error()},
                         {"WWW.Example.NET.", kTypeA, name_error()},
                         {"example.com", kTypeAaaa, name_error()},
                         {"badexample.net", kTypeA, forward()},
                         {"other.example", kTypeA, forward()},
                         {"example.org", kTypeA, forward()},
                         {"www.google.co.uk", kTypeA, safe("forcesafesearch.google.com")},
                         {"google.de", kTypeA, safe("forcesafesearch.google.com")},
                         {"google.a.co.uk", kTypeA, forward()},
                         {"bing.com", kTypeA, safe("strict.bing.com")},
                         {"example.org", kTypeHttps, {Action::kEmptyAnswer, {}}},
                     });
}

TEST_F(DomainPolicyTest, WithoutAStatusTheDayCountsAsOpen) {
  minor_profile();
  policy_->use_category_list({"example.net"});
  const int64_t before_the_profile = kProfileStart - kDay;
  // Only the category list and safe search apply here: example.org is forwarded, though a locked
  // day refuses it.
  expect_all(before_the_profile, {
                                     {"a.example.net", kTypeA, name_error()},
                                     {"example.org", kTypeA, forward()},
                                     {"youtube.com", kTypeA, safe("restrict.youtube.com")},
                                 });
}

TEST_F(DomainPolicyTest, BlockedSitesAreReportedOnceTheNextDayBegins) {
  minor_profile();
  policy_->use_category_list({"example.net", "example.com"});
  append(kTenAm, EventKind{EventKind::PassStarted{30}});
  // Four refusals make two sites: the www and cdn names share the last two labels example.net, and
  // the repeated example.com counts once.
  for (const char* name : {"www.example.net", "cdn.example.net", "example.com", "example.com"})
    EXPECT_EQ(ask(kTenAm + 60'000, name), name_error()) << name;
  EXPECT_TRUE(reported_counts().empty());

  // The first query of the next day reports, whatever it asks.
  const int64_t next_day = kTenAm + kDay;
  EXPECT_EQ(ask(next_day, "whatsapp.com", kTypeHttps).action, Action::kEmptyAnswer);
  EXPECT_EQ(reported_counts(), std::vector<uint16_t>{2});
  ask(next_day + kDay, "example.org");  // a day with nothing blocked reports nothing
  EXPECT_EQ(reported_counts(), std::vector<uint16_t>{2});
}

TEST_F(DomainPolicyTest, TheDaysCountStopsAtTenThousandSites) {
  minor_profile();
  policy_->use_category_list({"test"});
  append(kTenAm, EventKind{EventKind::PassStarted{30}});
  // The inclusive bound asks for one site more than the maximum; that last one is still refused
  // but no longer raises the count.
  for (size_t i = 0; i <= kMaxBlockedSites; ++i)
    ASSERT_EQ(ask(kTenAm + 1, "www.site" + std::to_string(i) + ".test"), name_error());
  ask(kTenAm + kDay, "example.org");
  EXPECT_EQ(reported_counts(), std::vector<uint16_t>{10'000});
}

TEST_F(DomainPolicyTest, TheRuleIsKeptForUnderFiveSeconds) {
  minor_profile();
  EXPECT_EQ(ask(kTenAm, "example.org"), name_error());  // locked
  // The pass starts 1 ms after the rule was worked out, so a kept rule still says locked while a
  // fresh one says open.
  append(kTenAm + 1, EventKind{EventKind::PassStarted{30}});
  EXPECT_EQ(ask(kTenAm + 4'999, "example.org"), name_error());
  // At a distance of exactly 5,000 ms the rule is worked out again, and its time moves to this
  // query.
  EXPECT_EQ(ask(kTenAm + 5'000, "example.org"), forward());
  // A clock that went back is as far from the rule's time as one ahead.
  EXPECT_EQ(ask(kTenAm + 5'000 - 4'999, "example.org"), forward());
  // Now 5,000 ms back, the rule is renewed for 10:00:00.000, and the pass that starts 1 ms later
  // has not begun.
  EXPECT_EQ(ask(kTenAm + 5'000 - 5'000, "example.org"), name_error());
}

}  // namespace
}  // namespace tarnwick_core
