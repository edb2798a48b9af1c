/*
 * Runs the family calls on a core whose log the tests fill themselves, and checks what the calls
 * derive from that log. A test creates a profile, which fixes this device's role and its peers;
 * events then come from a peer through apply_peer() or from this device through append(), and a
 * call reads them back. Times are passed in as numbers around kNow, so the windows and ages
 * checked here do not depend on the real clock. Filing a request also writes: family_request()
 * stores an event, which stays pending until a Decision names its id.
 */
#include "core/api/family.h"

#include <gtest/gtest.h>

#include "core/tests/profile_fixture.h"

namespace tarnwick_core {
namespace {

using testing::kProfileStart;
constexpr int64_t kDay = 86'400'000;
// Thirty days after the start, so the events that create a profile lie well outside the seven-day
// windows used below.
constexpr int64_t kNow = kProfileStart + 30 * kDay;

RequestKind extra_permit(uint16_t minutes) {
  return {RequestKind::ExtraPermit{minutes}};
}
RequestKind later_bedtime(uint16_t minutes) {
  return {RequestKind::LaterBedtime{minutes}};
}
RequestKind add_site(std::string domain) {
  return {RequestKind::AddSite{std::move(domain)}};
}

// An error gives its code, a space and its message, and the message repeats the kind:
// "error.protocol" and "protocol: request out of range" make the first string expected below.
std::string code_of(const CoreResult<std::string>& result) {
  return result ? "ok" : result.error().code() + " " + result.error().message();
}

class FamilyTest : public testing::ProfileFixture {
 protected:
  // This device is a minor; peer 1 its guardian, peer 2 another minor.
  void minor_profile() { create_profile(Role::kMinor, {peer(2).member(Role::kMinor)}); }

  // The Decision is stamped kNow even when the request it answers was filed at kNow + 2, so a
  // request must be settled by its id and not by comparing times.
  void answer(const std::string& request_id, bool approved) {
    apply_peer(1, kNow, EventKind{EventKind::Decision{request_id, approved, {}, {}}});
  }
};

TEST_F(FamilyTest, RoleOfThisDevice) {
  EXPECT_EQ(my_role(*core_), std::nullopt);
  EXPECT_EQ(handle_my_role(*core_), kNoRole);
  minor_profile();
  EXPECT_EQ(my_role(*core_), Role::kMinor);
  // The literal pins the number returned for a minor; callers of the handle see this number, not
  // the enum.
  EXPECT_EQ(handle_my_role(*core_), 2);
}

TEST_F(FamilyTest, RequestIsCheckedBeforeTheRole) {
  create_profile(Role::kOwner);
  const std::string range = "error.protocol protocol: request out of range";
  const std::string domain = "denied.invalid_domain denied: invalid_domain";
  const std::string not_minor = "error.protocol protocol: only the minor makes requests";
  // This device is an owner, so no case can succeed and the error shows which check came first.
  // Minutes just outside a range (0 and 121, 4 and 181) and bad domains report their own fault;
  // only well-formed requests get as far as the role.
  const std::pair<RequestKind, std::string> cases[] = {
      {extra_permit(0), range},
      {extra_permit(121), range},
      {later_bedtime(4), range},
      {later_bedtime(181), range},
      {RequestKind{RequestKind::ConfigChange{{}, "hash"}}, range},
      {add_site("localhost"), domain},
      {add_site("bad_site.com"), domain},
      {extra_permit(1), not_minor},
      {later_bedtime(180), not_minor},
      {RequestKind{RequestKind::RestDay{}}, not_minor},
      {add_site("khan.org"), not_minor},
  };
  for (const auto& [what, expected] : cases)
    EXPECT_EQ(code_of(family_request(*core_, kNow, what)), expected) << expected;
}

TEST_F(FamilyTest, MinorFilesRequestsAtTheEdgesOfTheRanges) {
  minor_profile();
  for (const RequestKind& what : {extra_permit(1), extra_permit(120), later_bedtime(5),
                                  later_bedtime(180), RequestKind{RequestKind::RestDay{}}}) {
    const auto id = family_request(*core_, kNow, what);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->size(), 16u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    const auto pending = pending_requests(*core_);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0], (PendingRequest{*id, what, kNow}));
    // Approving empties the pending list again. Without it the second pass would find two requests
    // and fail the size check.
    answer(*id, true);
  }
}

TEST_F(FamilyTest, SiteRequestCarriesTheNormalisedDomain) {
  minor_profile();
  // Blanks at both ends, among them a no-break space, the capitals and both trailing dots must go
  // before the event is stored.
  ASSERT_TRUE(family_request(*core_, kNow, add_site(" \u00a0Khan.ORG.. ")));
  const auto kinds = stored_kinds();
  const auto& request = std::get<EventKind::Request>(kinds.back().value);
  EXPECT_EQ(request.what, add_site("khan.org"));
}

TEST_F(FamilyTest, FivePendingRequestsOfAnyMinorStopMore) {
  minor_profile();
  // Two requests of peer 2 and three of this device make five, so the limit counts the whole
  // profile. Refusing one of them leaves four and makes room again.
  apply_peer(2, kNow - 5, EventKind{EventKind::Request{"other1", extra_permit(15)}});
  apply_peer(2, kNow - 4, EventKind{EventKind::Request{"other2", later_bedtime(15)}});
  std::string mine;
  for (int i = 0; i < 3; ++i) {
    auto id = family_request(*core_, kNow + i, extra_permit(15));
    ASSERT_TRUE(id);
    mine = *id;
  }
  EXPECT_EQ(code_of(family_request(*core_, kNow + 3, extra_permit(15))),
            "denied.too_many_requests denied: too_many_requests");

  answer(mine, false);
  const auto pending = pending_requests(*core_);
  ASSERT_EQ(pending.size(), 4u);
  EXPECT_EQ(pending[0].request_id, "other1") << "rule order";
  EXPECT_TRUE(family_request(*core_, kNow + 4, extra_permit(15))) << "a refusal settles it";
}

TEST_F(FamilyTest, AlertsOfTheLastSevenDaysNewestFirst) {
  create_profile(Role::kGuardian, {peer(2).member(Role::kMinor), peer(3).member(Role::kMinor)});
  // The window includes its start: the emergency at from - 1 is dropped and the one at from is
  // kept. It has no upper end, so the event a day after kNow is listed, and comes first.
  const int64_t from = kNow - 7 * kDay;
  apply_peer(2, from - 1, EventKind{EventKind::EmergencyStarted{}});
  apply_peer(2, from, EventKind{EventKind::EmergencyStarted{}});
  apply_peer(2, from + 1, EventKind{EventKind::Heartbeat{}});
  apply_peer(2, from + 2, EventKind{EventKind::Tamper{TamperKind::kClockChanged}});
  apply_peer(2, from + 3, EventKind{EventKind::BlockedAttempts{7}});
  const OfflineAsk ask{OfflineAsk::ExtraPermit{15}};
  apply_peer(
      2, from + 4,
      EventKind{EventKind::LocalGrant{ask, "code", GrantProof{GrantProof::GuardianSecret{}}}});
  apply_peer(3, from + 5, EventKind{EventKind::EmergencyStarted{}});
  append(kNow, EventKind{EventKind::Tamper{TamperKind::kServiceStopped}});
  // Peer 3 leaves the profile: its alerts go with it.
  append(kNow,
         testing::members_changed({Member{my_id(), "age1me", "This PC", Role::kGuardian, "", false},
                                   peer(2).member(Role::kMinor)}));
  apply_peer(2, kNow + kDay, EventKind{EventKind::EmergencyStarted{}});

  const std::string label = peer(2).member(Role::kMinor).label;
  const std::vector<FamilyAlertView> expected = {
      {kNow + kDay, {FamilyAlert::Emergency{}}, label},
      {kNow, {FamilyAlert::Tamper{TamperKind::kServiceStopped}}, "This PC"},
      {from + 4, {FamilyAlert::Granted{ask}}, label},
      {from + 3, {FamilyAlert::BlockedSites{7}}, label},
      {from + 2, {FamilyAlert::Tamper{TamperKind::kClockChanged}}, label},
      {from, {FamilyAlert::Emergency{}}, label},
  };
  const auto alerts = family_alerts(*core_, kNow);
  EXPECT_EQ(alerts, expected);

  std::string text;
  json::write(text, alerts[2]);
  EXPECT_EQ(text, "{\"at_ms\":" + std::to_string(from + 4) +
                      ",\"alert\":{\"alert\":\"granted\",\"what\":{\"ask\":\"extra_permit\","
                      "\"minutes\":15}},\"device_label\":\"" +
                      label + "\"}");
}

TEST_F(FamilyTest, DevicesSeenGapsAndMembers) {
  // Peer 2 is another owner device, peer 3 a trusted contact.
  create_profile(Role::kOwner,
                 {peer(2).member(Role::kOwner), peer(3).member(Role::kTrustedContact)});
  const int64_t from = kNow - 7 * kDay;
  // Inside the window the gaps are 100 ms, 900 ms and seven days less 1,000 ms, which is
  // 604,799,000 ms and the longest.
  apply_peer(2, from - 50, EventKind{EventKind::Heartbeat{}});
  apply_peer(2, from, EventKind{EventKind::Heartbeat{}});
  apply_peer(2, from + 100, EventKind{EventKind::Heartbeat{}});
  apply_peer(2, from + 1000, EventKind{EventKind::Heartbeat{}});
  apply_peer(2, kNow, EventKind{EventKind::Heartbeat{}});
  apply_peer(2, kNow + 5 * kDay, EventKind{EventKind::Heartbeat{}});
  apply_peer(3, kNow, EventKind{EventKind::Heartbeat{}});

  const auto devices = devices_seen(*core_, kNow);
  ASSERT_EQ(devices.size(), 2u) << "trusted contacts are left out";
  EXPECT_EQ(devices[0], (DeviceSeen{my_id(), "This PC", kProfileStart, 0, true}))
      << "its only events are older than seven days";
  EXPECT_EQ(devices[1].last_seen_ms, kNow + 5 * kDay) << "the future counts as last seen";
  EXPECT_EQ(devices[1].longest_gap_ms, kNow - (from + 1000))
      << "within the window, both ends included; nothing after now";

  // The raw figures cover every device with events, the trusted contact too; devices_seen() is
  // what leaves contacts out. A gap needs two events in the window, so peer 3 has 0.
  const auto stats = devices_seen_stats(core_->lock()->log, kNow + 5 * kDay);
  EXPECT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats.at(peer(3).id()), (DeviceActivity{kNow, 0})) << "one event in the window";
}

TEST_F(FamilyTest, MemberWithoutEventsShowsZeros) {
  create_profile(Role::kOwner, {peer(2).member(Role::kOwner)});
  const auto devices = devices_seen(*core_, kNow);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1],
            (DeviceSeen{peer(2).id(), peer(2).member(Role::kOwner).label, 0, 0, false}));
}

}  // namespace
}  // namespace tarnwick_core
