/*
 * Checks the day's policy where DNS questions meet it: first through DayQueryPolicy alone, then
 * through a real resolver on loopback, run by MachineFamilySystem. The fixture makes a minor's
 * profile on a real core and sets a fake clock to a locked hour, so the answers depend on stored
 * events and on that clock, not on the machine's time. The resolver tests send real packets to a
 * fake upstream, whose query count tells a forwarded question from one answered locally.
 */
#include "desktop/agent/family_service.h"

#include <gtest/gtest.h>

#include "core/state/append.h"
#include "core/tests/profile_fixture.h"
#include "netfilter/tests/dns_fixtures.h"
#include "netfilter/tests/loopback_dns.h"

namespace tarnwick_agent {
namespace {

namespace netfilter = tarnwick_netfilter;
using netfilter::QueryDecision;
using tarnwick_core::testing::kProfileStart;

// Times here are in milliseconds since the epoch, so the integer division by kDay below rounds
// down to a UTC midnight.
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;
// 10:00 UTC on the day after the profile was made: the minor's day is locked.
constexpr int64_t kTenAm = (kProfileStart / kDay + 1) * kDay + 10 * kHour;

// The schedule is in minutes of the day: 420 is 07:00 and 1380 is 23:00, so 10:00 lies inside the
// day. The one goal is still undone, which leaves the day locked until a pass starts.
tarnwick_core::Config minor_config() {
  tarnwick_core::Config config;
  config.schedule = {{420}, {1380}};
  config.permits_per_day = 3;
  config.permit_minutes = 30;
  config.goals = {{"read", "Read", tarnwick_core::GoalKind::kKey, 25, 1, {}, 127, {}, {}}};
  return config;
}

// A decision as text, for comparing.
std::string shown(const QueryDecision& decision) {
  return std::to_string(static_cast<int>(decision.action)) + " " + decision.safe_host;
}

// A minor's device on a real core, its clock at 10:00 of a locked day.
class FamilyServiceTest : public tarnwick_core::testing::ProfileFixture {
 protected:
  void SetUp() override {
    // gtest calls only this override, so the base SetUp has to be called by hand, ahead of
    // create_profile.
    ProfileFixture::SetUp();
    create_profile(tarnwick_core::Role::kMinor, {}, minor_config());
    clock_->set_wall_ms(kTenAm);
    clock_->set_tick_ms(1'000'000);
  }

  std::shared_ptr<CoreService> service_ = nullptr;
  std::shared_ptr<tarnwick_platform::FakeClock> clock_ =
      std::make_shared<tarnwick_platform::FakeClock>();

  // Built on first use because member initialisers run before SetUp, too early to take core_.
  // Later calls in the same test share the one CoreService.
  std::shared_ptr<CoreService> service() {
    if (!service_) {
      service_ = std::make_shared<CoreService>(core_);
    }
    return service_;
  }
};

// Names come in mixed case and with the final dot, as a resolver may receive them. An allowed name
// is forwarded for A but gets an empty answer for HTTPS, while a blocked name gets NXDOMAIN.
TEST_F(FamilyServiceTest, TheResolversQuestionsAreAnsweredByTheDayAtTheTrustedTime) {
  auto policy = std::make_shared<tarnwick_core::DomainPolicy>(core_);
  DayQueryPolicy adapter(policy, service(), clock_);
  auto ask = [&](const std::string& name, uint16_t type) {
    return shown(adapter.decide({name, type, 1}));
  };
  EXPECT_EQ(ask("Web.WhatsApp.COM.", netfilter::kTypeA), shown(QueryDecision::forward()));
  EXPECT_EQ(ask("example.org.", netfilter::kTypeAAAA), shown(QueryDecision::nxdomain()));
  EXPECT_EQ(ask("whatsapp.com.", netfilter::kTypeHTTPS), shown(QueryDecision::empty_answer()));

  // The pass starts 1 ms after the clock's present time, so the clock has to move on before it
  // counts. Five seconds later the 30-minute pass is running, and the same adapter, not rebuilt,
  // must forward example.org.
  append(kTenAm + 1, tarnwick_core::EventKind{tarnwick_core::EventKind::PassStarted{30}});
  clock_->advance_ms(5'000);
  EXPECT_EQ(ask("example.org.", netfilter::kTypeA), shown(QueryDecision::forward()));
  // The pass opens the site but does not lift safe search: the answer points to the restricted
  // host.
  EXPECT_EQ(ask("WWW.YouTube.com.", netfilter::kTypeA),
            shown(QueryDecision::safe_search("restrict.youtube.com")));
}

TEST_F(FamilyServiceTest, TheLocalResolverServesTheDaysPolicy) {
  netfilter::testing::FakeUpstream upstream("127.0.0.1",
                                            netfilter::testing::FakeUpstream::Mode::kAnswer, 9);
  netfilter::ResolverSettings settings;
  // Port 0 lets the system choose a free port, so the test needs no fixed one;
  // resolver_addresses() tells which it got.
  settings.listen = {{asio::ip::make_address_v4("127.0.0.1"), 0}};
  settings.workers = 2;
  MachineFamilySystem system(service(), clock_, {}, settings);
  ASSERT_TRUE(system.start_resolver({upstream.endpoint()}));
  ASSERT_EQ(system.resolver_addresses().size(), 1u);

  auto answer = [&](uint16_t id, const std::string& name) {
    auto bytes = netfilter::testing::ask(
        system.resolver_addresses()[0],
        netfilter::testing::bytes_of(netfilter::testing::query(id, name, netfilter::kTypeA)),
        std::chrono::seconds(5));
    // An ASSERT cannot be used here, since it returns without a value and this lambda has to
    // return a message.
    EXPECT_TRUE(bytes) << name;
    return netfilter::read_message(bytes.value_or(netfilter::Bytes{})).value();
  };
  auto allowed = answer(7, "web.whatsapp.com");
  EXPECT_EQ(allowed.header.rcode(), netfilter::kRcodeNoError);
  ASSERT_EQ(allowed.answers.size(), 1u);
  // The fake upstream was given 9 for its answers, so this last address byte shows that the reply
  // came from there.
  EXPECT_EQ(allowed.answers[0].data.back(), 9);
  EXPECT_EQ(upstream.queries(), 1);

  auto blocked = answer(8, "example.org");
  EXPECT_EQ(blocked.header.id, 8);
  EXPECT_EQ(blocked.header.rcode(), netfilter::kRcodeNxDomain);
  EXPECT_TRUE(blocked.answers.empty());
  // Still 1: the blocked name was answered without asking the upstream.
  EXPECT_EQ(upstream.queries(), 1);
}

TEST_F(FamilyServiceTest, AResolverWhoseAddressesAreTakenDoesNotListen) {
  // The silent upstream holds its UDP port for the whole test, so the resolver cannot bind the
  // same endpoint.
  netfilter::testing::FakeUpstream taken("127.0.0.1",
                                         netfilter::testing::FakeUpstream::Mode::kSilent);
  netfilter::ResolverSettings settings;
  settings.listen = {taken.endpoint()};
  settings.workers = 1;
  MachineFamilySystem system(service(), clock_, {}, settings);
  EXPECT_FALSE(system.start_resolver({}));
  EXPECT_FALSE(system.resolver_listens());
}

}  // namespace
}  // namespace tarnwick_agent
