/*
 * Checks which signed events apply_event lets into an in-memory EventLog, and what the log looks
 * like afterwards. Test devices sign events, the fixture's apply() turns each outcome into a
 * string, and the tests compare it with the exact refusal text. A log with no members takes
 * nothing but a member list from its genesis_author, so most tests first call start_personal or
 * start_family. The later tests look at the log's own records: sequence gaps, heads, guardian
 * marks, the newest time and the order in which rules read the events.
 */
#include "core/log/authorization.h"

#include <gtest/gtest.h>

#include <tuple>

#include "core/tests/test_support.h"

namespace tarnwick_core {
namespace {

using testing::heartbeat;
using testing::members_changed;
using testing::TestDevice;

// The hash and the effective time stay optional because a plain decision is accepted without them,
// while one wrapped in a contact approval needs both.
EventKind decision(bool approved, std::optional<std::string> hash,
                   std::optional<EffectiveWhen> effective) {
  return EventKind{EventKind::Decision{"r1", approved, std::move(hash), effective}};
}
// Carries all that a contact approval asks of its inner decision: approved, a hash and an
// effective time. The approval test leaves these out one at a time.
EventKind approving_decision() {
  return decision(true, std::string(64, 'c'), EffectiveWhen::kNow);
}
EventKind goal_completed(GoalMethod method) {
  return EventKind{EventKind::GoalCompleted{"g", method, 1, 10}};
}
EventKind secret_set(AuthFactor factor, SecretHolder holder) {
  return EventKind{EventKind::SecretSet{factor, holder, "$argon2id$x"}};
}
EventKind extra_permit_grant(uint16_t minutes, GrantProof proof, std::string code = "1234") {
  return EventKind{EventKind::LocalGrant{OfflineAsk{OfflineAsk::ExtraPermit{minutes}},
                                         std::move(code), std::move(proof)}};
}
// The proof names its approver by id alone; whether that device may approve is decided from the
// member list when the grant is applied.
GrantProof offline_code(const TestDevice& approver) {
  return GrantProof{GrantProof::OfflineCode{approver.id()}};
}
GrantProof guardian_secret() {
  return GrantProof{GrantProof::GuardianSecret{}};
}
// A default Config is enough here, since the tests that use this event expect it to be refused for
// its author's role.
EventKind config_changed() {
  return EventKind{EventKind::ConfigChanged{Config{}, 0}};
}

// Each test gets a fresh log and fresh devices. The devices have distinct seeds, so they are
// distinct authors, and rebuilding one from its seed gives the same identity with its chain of
// events started over.
class AuthorizationTest : public ::testing::Test {
 protected:
  // "accepted", "present", or the refusal's text.
  std::string apply(SignedEvent event) {
    // The event is taken by value and moved into the log, so a test that passes a named event
    // still has it afterwards to alter or apply again.
    auto result = apply_event(log_, std::move(event));
    if (!result)
      return result.error().text();
    return *result == ApplyResult::kAccepted ? "accepted" : "present";
  }

  void start_profile(TestDevice& genesis, std::vector<Member> members) {
    // The author must be set before the genesis is applied, or it is refused as untrusted. A
    // failed ASSERT in this helper returns from the helper only, and the calling test carries on.
    log_.genesis_author = genesis.id();
    ASSERT_EQ(apply(genesis.sign_next(0, members_changed(std::move(members)))), "accepted");
  }

  // A personal profile: owner A, trusted contact T, second owner device O.
  void start_personal() {
    start_profile(owner_, {owner_.member(Role::kOwner), contact_.member(Role::kTrustedContact),
                           other_owner_.member(Role::kOwner)});
  }
  // A family profile: guardian G, minor M.
  void start_family() {
    // The guardian signs the genesis, so a family log starts with one guardian event already in
    // it.
    start_profile(guardian_, {guardian_.member(Role::kGuardian), minor_.member(Role::kMinor)});
  }

  EventLog log_;
  TestDevice owner_{1}, contact_{2}, other_owner_{3}, guardian_{4}, minor_{5}, stranger_{6};
};

TEST_F(AuthorizationTest, NoProfileAcceptsOnlyTheGenesisOfItsAuthor) {
  log_.genesis_author = owner_.id();
  // Being the expected genesis author does not make a device a member: until the member list is
  // accepted, its other events are refused.
  EXPECT_EQ(apply(owner_.sign(1, std::nullopt, 0, heartbeat())), "el autor no es miembro");
  EXPECT_EQ(
      apply(stranger_.sign(1, std::nullopt, 0, members_changed({stranger_.member(Role::kOwner)}))),
      "genesis from an untrusted author");
  // The signer is the right one, but its list names just the contact. Accepting it would leave a
  // profile whose founder could not write to it.
  EXPECT_EQ(
      apply(owner_.sign(1, std::nullopt, 0, members_changed({contact_.member(Role::kOwner)}))),
      "the genesis must include its author");
  // The same kind of list that would found a profile is refused once no author is expected, so an
  // unset genesis_author means nobody, not anybody.
  log_.genesis_author.reset();
  EXPECT_EQ(apply(owner_.sign(1, std::nullopt, 0, members_changed({owner_.member(Role::kOwner)}))),
            "genesis from an untrusted author");
  EXPECT_TRUE(log_.accepted.empty());
  EXPECT_TRUE(log_.heads.empty());
}

TEST_F(AuthorizationTest, FirstMemberListShapes) {
  struct Case {
    const char* name;
    std::vector<Member> members;
    std::string result;
  };
  // Seeds from 10 upwards keep these contacts apart from the fixture's devices 1 to 6. The owner
  // comes on top of the count: contacts(3) is a list of four members and passes, contacts(4) is
  // one of five and does not.
  const auto contacts = [&](int count) {
    std::vector<Member> list{owner_.member(Role::kOwner)};
    for (int i = 0; i < count; ++i)
      list.push_back(TestDevice(10 + i).member(Role::kTrustedContact));
    return list;
  };
  // A guardian in the list makes it a family list; without one it is judged as personal. That is
  // why a lone minor is refused with the personal text, and why a contact, fine beside an owner,
  // is refused beside a guardian.
  const Case cases[] = {
      {"guardian and owner",
       {owner_.member(Role::kGuardian), contact_.member(Role::kOwner)},
       "invalid members for a family profile"},
      {"guardian and contact",
       {owner_.member(Role::kGuardian), contact_.member(Role::kTrustedContact)},
       "invalid members for a family profile"},
      {"only a minor", {owner_.member(Role::kMinor)}, "invalid members for a personal profile"},
      {"only a contact",
       {owner_.member(Role::kTrustedContact)},
       "invalid members for a personal profile"},
      {"four contacts", contacts(4), "invalid members for a personal profile"},
      {"three contacts", contacts(3), "accepted"},
      {"guardian and minor",
       {owner_.member(Role::kGuardian), minor_.member(Role::kMinor)},
       "accepted"},
  };
  for (const auto& c : cases) {
    // Every case needs an empty log, because once a list is accepted the next one is judged as a
    // change to an existing profile.
    EventLog fresh;
    fresh.genesis_author = owner_.id();
    auto result = apply_event(fresh, owner_.sign(1, std::nullopt, 0, members_changed(c.members)));
    EXPECT_EQ(result ? "accepted" : result.error().text(), c.result) << c.name;
  }
}

TEST_F(AuthorizationTest, LaterMemberLists) {
  start_personal();
  // The new list has an owner and a guardian, which as a first list would be an invalid family.
  // Here the change of profile kind is reported instead.
  EXPECT_EQ(apply(owner_.sign_next(1, members_changed({owner_.member(Role::kOwner),
                                                       guardian_.member(Role::kGuardian)}))),
            "a personal profile cannot become a family profile");
  EXPECT_EQ(apply(owner_.sign_next(1, members_changed({}))),
            "invalid members for a personal profile");
  // The two refused lists used up sequence numbers of the owner's chain, so this event leaves a
  // gap behind it. A gap is recorded, not refused, and tests can go on signing after a refusal.
  EXPECT_EQ(apply(owner_.sign_next(1, members_changed({owner_.member(Role::kOwner)}))), "accepted");
  // The contact left the list: its events are no longer believed.
  EXPECT_EQ(apply(contact_.sign_next(2, heartbeat())), "el autor no es miembro");
}

TEST_F(AuthorizationTest, FamilyListsStayFamily) {
  start_family();
  EXPECT_EQ(apply(guardian_.sign_next(1, members_changed({guardian_.member(Role::kGuardian),
                                                          owner_.member(Role::kOwner)}))),
            "invalid members for a family profile");
  // As a first list a lone minor is judged by the personal rules, but an existing family profile
  // keeps the family rules, so dropping the last guardian is refused as an invalid family.
  EXPECT_EQ(apply(guardian_.sign_next(1, members_changed({minor_.member(Role::kMinor)}))),
            "invalid members for a family profile");
}

// Each case is applied to a fresh profile; the table follows the order of
// the checks, so every row's refusal is the first rule it breaks.
TEST_F(AuthorizationTest, RefusalsInCheckOrder) {
  struct Case {
    const char* name;
    bool family;
    TestDevice* author;
    EventKind kind;
    std::string result;
  };
  TestDevice& t = contact_;
  // Several rows break more than one rule. The stranger is no member and has a bad signature, and
  // the signature is reported. A contact's grant permit gets the contact's refusal, while the
  // owner's gets "reserved for a guardian". The longer "action reserved for a guardian" belongs to
  // the check on minors; a minor who sets a guardian's pin passes that one and is stopped later,
  // with the shorter text.
  const std::vector<Case> cases = {
      {"bad signature before membership", false, &stranger_, heartbeat(),
       "invalid event signature"},
      {"minor's member list", true, &minor_, members_changed({guardian_.member(Role::kGuardian)}),
       "action reserved for a guardian"},
      {"minor's discovery key", true, &minor_, EventKind{EventKind::DiscoveryKey{"k"}},
       "action reserved for a guardian"},
      {"minor's witness", true, &minor_, goal_completed(GoalMethod::kWitness),
       "action reserved for a guardian"},
      {"minor's focus session", true, &minor_, goal_completed(GoalMethod::kFocusSession),
       "accepted"},
      {"minor's grant permit", true, &minor_, EventKind{EventKind::GrantPermit{5}},
       "action reserved for a guardian"},
      {"contact's grant permit", false, &t, EventKind{EventKind::GrantPermit{5}},
       "a trusted contact only answers requests"},
      {"contact's configuration", false, &t, config_changed(),
       "a trusted contact only answers requests"},
      {"contact's decision", false, &t, decision(false, std::nullopt, std::nullopt), "accepted"},
      {"contact's heartbeat", false, &t, heartbeat(), "accepted"},
      {"owner's decision", false, &owner_, decision(true, std::nullopt, std::nullopt),
       "only a guardian or a trusted contact answers"},
      {"guardian's decision", true, &guardian_, decision(true, std::nullopt, std::nullopt),
       "accepted"},
      {"owner's grant permit", false, &owner_, EventKind{EventKind::GrantPermit{5}},
       "reserved for a guardian"},
      {"owner's rest day", false, &owner_, EventKind{EventKind::RestDayGranted{}},
       "reserved for a guardian"},
      {"owner's biometric", false, &owner_,
       secret_set(AuthFactor::kBiometric, SecretHolder::kOwner), "biometrics has no secret"},
      {"guardian's biometric", true, &guardian_,
       secret_set(AuthFactor::kBiometric, SecretHolder::kGuardian), "biometrics has no secret"},
      {"minor's biometric", true, &minor_, secret_set(AuthFactor::kBiometric, SecretHolder::kOwner),
       "biometrics has no secret"},
      {"owner sets a guardian's pin", false, &owner_,
       secret_set(AuthFactor::kPin, SecretHolder::kGuardian), "reserved for a guardian"},
      {"minor sets a guardian's pin", true, &minor_,
       secret_set(AuthFactor::kPin, SecretHolder::kGuardian), "reserved for a guardian"},
      {"guardian sets an owner's pin", true, &guardian_,
       secret_set(AuthFactor::kPin, SecretHolder::kOwner), "accepted"},
      {"guardian's recovery code", true, &guardian_, EventKind{EventKind::RecoveryCodeSet{"x"}},
       "only an adult's own device"},
      {"minor's local reset", true, &minor_, EventKind{EventKind::LocalResetStarted{}},
       "only an adult's own device"},
      {"owner's local reset", false, &owner_, EventKind{EventKind::LocalResetStarted{}},
       "accepted"},
  };
  for (const auto& c : cases) {
    log_ = EventLog{};
    // Assigning in place keeps the author pointers in the table valid, and the same seeds give the
    // same ids, so the member lists built into the cases still match.
    owner_ = TestDevice(1), guardian_ = TestDevice(4);
    if (c.family) {
      start_family();
    } else {
      start_personal();
    }
    // For a device that wrote the genesis, seq 100 without a previous id is merely a gap, and for
    // the others it is a first event. Neither is refused, so the result depends on the rules for
    // the kind and its author.
    SignedEvent event = c.author->sign(100, std::nullopt, 5, c.kind);
    if (c.author == &stranger_)
      event.sig = std::string(128, '0');
    EXPECT_EQ(apply(event), c.result) << c.name;
  }
}

TEST_F(AuthorizationTest, ContactApprovalNeedsAnApprovingDecisionOfAContact) {
  start_personal();
  // The inner event travels as JSON text inside the owner's event. It is signed at a fixed seq 7,
  // apart from the order of events in this log, and is judged on its signature, its signer's role
  // and its content.
  const auto approval = [&](const TestDevice& signer, EventKind inner_kind) {
    std::string text;
    write_signed_event_json(signer.sign(7, std::nullopt, 3, std::move(inner_kind)), text);
    return EventKind{EventKind::ContactApproval{text}};
  };
  SignedEvent tampered = contact_.sign(7, std::nullopt, 3, approving_decision());
  // Changing the time from 3 to 4 after signing leaves a well-formed event whose signature no
  // longer matches its body, so this case reaches the signature check, unlike the "{}" case, which
  // is no event at all.
  tampered.body.at_ms = 4;
  std::string tampered_text;
  write_signed_event_json(tampered, tampered_text);

  struct Case {
    const char* name;
    EventKind kind;
    std::string result;
  };
  // All faults share one refusal text, so each row differs from the valid one in the point its
  // name gives. The valid row comes last and shows that the refusals before it did no harm to the
  // owner's chain.
  const Case cases[] = {
      {"refusal", approval(contact_, decision(false, std::string(64, 'c'), EffectiveWhen::kNow)),
       "invalid contact approval"},
      {"no hash", approval(contact_, decision(true, std::nullopt, EffectiveWhen::kNow)),
       "invalid contact approval"},
      {"no effective", approval(contact_, decision(true, "h", std::nullopt)),
       "invalid contact approval"},
      {"signed by an owner", approval(other_owner_, approving_decision()),
       "invalid contact approval"},
      {"not a decision", approval(contact_, heartbeat()), "invalid contact approval"},
      {"does not verify", EventKind{EventKind::ContactApproval{tampered_text}},
       "invalid contact approval"},
      {"not an event", EventKind{EventKind::ContactApproval{"{}"}}, "invalid contact approval"},
      {"valid", approval(contact_, approving_decision()), "accepted"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apply(owner_.sign_next(10, c.kind)), c.result) << c.name;
}

TEST_F(AuthorizationTest, LocalGrantsInAPersonalProfile) {
  start_personal();
  struct Case {
    const char* name;
    EventKind kind;
    std::string result;
  };
  // The permit's limits are inclusive: 5 and 120 minutes pass, 4 and 121 do not. The code may have
  // up to 16 bytes. In a personal profile the approver must be a trusted contact, so a second
  // owner does not count and a guardian's secret proves nothing.
  const Case cases[] = {
      {"4 minutes", extra_permit_grant(4, offline_code(contact_)), "invalid concession"},
      {"121 minutes", extra_permit_grant(121, offline_code(contact_)), "invalid concession"},
      {"17-byte code", extra_permit_grant(5, offline_code(contact_), std::string(17, '1')),
       "invalid concession"},
      {"approver not a contact", extra_permit_grant(5, offline_code(other_owner_)),
       "invalid concession"},
      {"guardian secret", extra_permit_grant(5, guardian_secret()), "invalid concession"},
      {"5 minutes", extra_permit_grant(5, offline_code(contact_)), "accepted"},
      {"120 minutes, 16-byte code",
       extra_permit_grant(120, offline_code(contact_), std::string(16, '1')), "accepted"},
      {"later bedtime 0",
       EventKind{EventKind::LocalGrant{OfflineAsk{OfflineAsk::LaterBedtime{0}}, "1",
                                       offline_code(contact_)}},
       "invalid concession"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apply(owner_.sign_next(10, c.kind)), c.result) << c.name;
  // The owner's identical grant was accepted above, so it is the contact's role that is refused
  // here, before the grant itself is looked at.
  EXPECT_EQ(apply(contact_.sign_next(10, extra_permit_grant(5, offline_code(contact_)))),
            "a trusted contact only answers requests");
}

TEST_F(AuthorizationTest, LocalGrantsInAFamilyProfile) {
  start_family();
  // In a family profile the minor may prove a grant either with the guardian's secret or with an
  // offline code, and the approver named by the code must be a guardian: naming the minor itself
  // fails.
  EXPECT_EQ(apply(minor_.sign_next(1, extra_permit_grant(30, guardian_secret()))), "accepted");
  EXPECT_EQ(apply(minor_.sign_next(2, extra_permit_grant(30, offline_code(guardian_)))),
            "accepted");
  EXPECT_EQ(apply(minor_.sign_next(3, extra_permit_grant(30, offline_code(minor_)))),
            "invalid concession");
  // The proof is the one accepted from the minor; it fails because a guardian is the author.
  EXPECT_EQ(apply(guardian_.sign_next(4, extra_permit_grant(30, guardian_secret()))),
            "invalid concession");
}

TEST_F(AuthorizationTest, ReplayIsAlreadyPresentWhateverItsSignature) {
  start_personal();
  SignedEvent event = owner_.sign_next(5, heartbeat());
  EXPECT_EQ(apply(event), "accepted");
  // The id is computed from the body alone, so the altered event still has the id of the stored
  // one. It is recognised before its signature is checked; a new event with this signature would
  // be refused.
  event.sig = std::string(128, '0');
  EXPECT_EQ(apply(event), "present");
  EXPECT_EQ(log_.accepted.size(), 2u);
}

TEST_F(AuthorizationTest, SequenceGapsAndForks) {
  start_personal();
  // Seq and previous id are given by hand here, since sign_next would produce an unbroken chain.
  const SignedEvent first = contact_.sign(1, std::nullopt, 1, heartbeat());
  const SignedEvent second = contact_.sign(2, event_id(first.body), 2, heartbeat());
  EXPECT_EQ(apply(first), "accepted");
  EXPECT_EQ(apply(second), "accepted");
  EXPECT_TRUE(log_.seq_gaps.empty());
  // The previous id is right but seq jumps from 2 to 5. The event is accepted, and the gap records
  // the author, the seq that was expected (3) and the one that came (5).
  EXPECT_EQ(apply(contact_.sign(5, event_id(second.body), 3, heartbeat())), "accepted");
  EXPECT_EQ(log_.seq_gaps, (std::vector<SeqGap>{{contact_.id(), 3, 5}}));
  // Seq 4 lies below the head's 5 and is refused as a fork, even though it falls within the
  // recorded gap. The head stays where it was.
  EXPECT_EQ(apply(contact_.sign(4, std::nullopt, 4, heartbeat())),
            "fork: repeated seq with different content");
  EXPECT_EQ(log_.heads.at(contact_.id()).seq, 5u);

  // Right seq but the wrong or no previous id is recorded as a gap too.
  EXPECT_EQ(apply(contact_.sign(6, std::nullopt, 5, heartbeat())), "accepted");
  EXPECT_EQ(log_.seq_gaps.size(), 2u);
}

TEST_F(AuthorizationTest, NewestTimeIsTheLargestAccepted) {
  // An empty log answers 0, but 0 is not a floor: with a single event at -50 the answer is -50,
  // which a maximum started from 0 would miss.
  EXPECT_EQ(latest_at_ms(log_), 0);
  log_.genesis_author = owner_.id();
  ASSERT_EQ(apply(owner_.sign_next(-50, members_changed({owner_.member(Role::kOwner)}))),
            "accepted");
  EXPECT_EQ(latest_at_ms(log_), -50);
  ASSERT_EQ(apply(owner_.sign_next(-70, heartbeat())), "accepted");
  // A refused event must not move the newest time, or a stranger's 90 would become the log's
  // latest.
  EXPECT_EQ(apply(stranger_.sign_next(90, heartbeat())), "el autor no es miembro");
  EXPECT_EQ(latest_at_ms(log_), -50);
}

// The rule order is kept between changes; an accepted event must show in the
// next read, while a snapshot taken before stays as it was.
TEST_F(AuthorizationTest, RuleOrderFollowsEveryAcceptedEvent) {
  start_personal();
  // The snapshot is held across the next two accepted events. If the log added to this same
  // vector, its size would grow to 3 under the reader.
  const auto before = events_in_order_shared(log_);
  ASSERT_EQ(before->size(), 1u);
  ASSERT_EQ(apply(owner_.sign_next(-10, heartbeat())), "accepted");
  ASSERT_EQ(apply(owner_.sign_next(-20, heartbeat())), "accepted");
  EXPECT_EQ(before->size(), 1u);
  std::vector<int64_t> times;
  for (const auto& input : events_in_order(log_))
    times.push_back(input.at_ms);
  // The events arrived as 0, -10, -20 and are read back by time, so the genesis comes last
  // although it was applied first.
  EXPECT_EQ(times, (std::vector<int64_t>{-20, -10, 0}));
  EXPECT_EQ(apply(stranger_.sign_next(5, heartbeat())), "el autor no es miembro");
  EXPECT_EQ(events_in_order(log_).size(), 3u);
}

// What the rules read of a log, with each event's id, in rule order.
std::vector<std::tuple<std::string, int64_t, bool>> rule_view(const EventLog& log) {
  std::vector<std::tuple<std::string, int64_t, bool>> view;
  const auto& entries = accepted_in_order(log);
  const auto& inputs = events_in_order(log);
  // Ids and times come from two separate lists, paired by position, so both must be in the same
  // order. Stopping at the shorter list avoids reading past its end, and the check below then
  // reports the difference in length.
  for (size_t i = 0; i < entries.size() && i < inputs.size(); ++i)
    view.emplace_back(entries[i]->first, inputs[i].at_ms, inputs[i].by_guardian);
  EXPECT_EQ(entries.size(), inputs.size());
  return view;
}

// Events come out of order from peers: the order kept as each one arrives,
// whether it lands last, a little before the end or far back, must be the
// order a fresh sort gives; a snapshot keeps what it held.
TEST_F(AuthorizationTest, RuleOrderKeptEventByEventEqualsAFreshSort) {
  start_family();
  // Reads the order once before anything else arrives, so that the events below meet a log whose
  // order has already been asked for.
  ASSERT_EQ(rule_view(log_).size(), 1u);
  for (int64_t i = 1; i <= 1500; ++i)
    ASSERT_EQ(apply(minor_.sign_next(i * 10, heartbeat())), "accepted");
  const auto snapshot = events_in_order_shared(log_);
  struct Arrival {
    TestDevice* device;
    int64_t at_ms;
  };
  // The minor's heartbeats fill 10 to 15,000 in steps of ten. Two arrivals tie with the last of
  // them, so equal times must also be ordered the same way in both views. 14,905 lands between
  // 14,900 and 14,910, a little before the end; 35 lands between 30 and 40, near the start; 20,000
  // goes last and 19,990 just before it.
  for (const Arrival& arrival :
       {Arrival{&guardian_, 15'000}, Arrival{&minor_, 15'000}, Arrival{&guardian_, 14'905},
        Arrival{&guardian_, 35}, Arrival{&guardian_, 20'000}, Arrival{&minor_, 19'990}}) {
    ASSERT_EQ(apply(arrival.device->sign_next(arrival.at_ms, heartbeat())), "accepted");
    // The copy stands for a log that sorts from nothing. If copying carried the kept order along,
    // both sides would be the same list and the comparison would prove nothing.
    const EventLog sorted_afresh = log_;
    ASSERT_EQ(rule_view(log_), rule_view(sorted_afresh)) << "after an event at " << arrival.at_ms;
  }
  // The genesis and 1500 heartbeats; the six later arrivals must not show.
  EXPECT_EQ(snapshot->size(), 1501u);
}

TEST_F(AuthorizationTest, AnAuthorsFirstEventMayHaveAnySeqAndPrev) {
  start_personal();
  // With no head for this author there is nothing to compare seq 41 or the unknown previous id
  // with, so no gap is recorded and the event becomes the start of the chain as this log knows it.
  EXPECT_EQ(apply(contact_.sign(41, std::string(64, 'e'), 1, heartbeat())), "accepted");
  EXPECT_TRUE(log_.seq_gaps.empty());
}

TEST_F(AuthorizationTest, RefusedEventLeavesTheLogAsItWas) {
  start_personal();
  const auto members = log_.members;
  const auto heads = log_.heads;
  // This would have been the contact's first event. Had the refusal come after the log was
  // touched, a new head would show in the count below.
  EXPECT_EQ(apply(contact_.sign(9, std::nullopt, 1, config_changed())),
            "a trusted contact only answers requests");
  EXPECT_EQ(log_.members, members);
  EXPECT_EQ(log_.heads.size(), heads.size());
  EXPECT_EQ(log_.accepted.size(), 1u);
  EXPECT_TRUE(log_.seq_gaps.empty());
}

TEST_F(AuthorizationTest, GuardianEventsAreMarked) {
  start_family();
  const SignedEvent guardian_event = guardian_.sign_next(1, heartbeat());
  const SignedEvent minor_event = minor_.sign_next(1, heartbeat());
  ASSERT_EQ(apply(guardian_event), "accepted");
  ASSERT_EQ(apply(minor_event), "accepted");
  // Marks are kept by event id, so the two heartbeats are told apart although they have the same
  // time and kind: their authors differ, and with them their bodies and ids.
  EXPECT_TRUE(log_.guardian_events.contains(event_id(guardian_event.body)));
  EXPECT_FALSE(log_.guardian_events.contains(event_id(minor_event.body)));
  EXPECT_EQ(log_.guardian_events.size(), 2u);  // the genesis too
}

TEST(MemberQueriesTest, FirstMatchAndAnyRole) {
  // One id is listed twice with different roles. find_member stops at the first entry, the minor,
  // whereas the role queries look through all entries and still find the guardian.
  const std::vector<Member> members = {Member{"a", "", "", Role::kMinor, "", false},
                                       Member{"a", "", "", Role::kGuardian, "", false}};
  EXPECT_EQ(find_member(members, "a")->role, Role::kMinor);
  EXPECT_TRUE(is_guardian(members, "a"));
  EXPECT_TRUE(has_member(members, "a"));
  EXPECT_FALSE(has_member(members, "b"));
  EXPECT_FALSE(has_member_with_role(members, "a", Role::kOwner));
}

}  // namespace
}  // namespace tarnwick_core
