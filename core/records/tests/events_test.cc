/*
 * Pins how signed events are written to JSON and read back, including the exact message and
 * position of a refusal. Helpers wrap the text of a kind in a complete event, so the same reader
 * serves tests of a kind and tests of the records around it. Two ways of reading meet here: the
 * event and its body are read straight from the text and report errors where they occur, while a
 * kind's content is buffered first and its errors are placed at the kind's end. The remaining
 * tests cover event text carried inside another event and the readers for offline grants.
 */
#include "core/records/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tests/json_outcome.h"

namespace tarnwick_core {
namespace {

// These lengths are only sample data. The reader does not insist on them, as other tests here read
// events whose author is "a" and whose signature is "s".
const std::string kAuthor(64, 'a');
const std::string kSig(128, 'f');

std::string kind_text(const EventKind& kind) {
  std::string out;
  write_event_kind_json(kind, out);
  return out;
}

// The reader's outcome as one comparable text: the rewritten event or the
// error in its text form.
std::string outcome(std::string_view text) {
  return outcome_of(read_signed_event_json(text));
}

// A whole event text around a kind's text.
std::string event_with_kind(std::string_view kind) {
  // The wrapper has the writer's own key order and spacing. That lets one function build both the
  // input and the expected output: only the kind's text differs between them when the reader
  // accepts a kind in another form.
  return R"({"body":{"author":")" + kAuthor + R"(","seq":2,"prev":"p","at_ms":5,"kind":)" +
         std::string(kind) + R"(},"sig":")" + kSig + R"("})";
}

// The text position just after the first `after` in `text`.
std::string at_end_of(std::string_view text, std::string_view after) {
  // The zero-based index just past the match equals the one-based column of its last character: in
  // `abc`, the match `b` starts at 1, has length 1 and gives column 2. The text must contain the
  // match and have no line break before its end, since the line is fixed at 1.
  return " at line 1 column " + std::to_string(text.find(after) + after.size());
}

Config sample_config() {
  Config c;
  c.schedule = Schedule{TimeOfDay{390}, TimeOfDay{1350}};
  c.permits_per_day = 3;
  c.goals = {Goal{"g", "Read", GoalKind::kKey, 20, 1, {GoalMethod::kReadingPresence}, 127, {}, {}}};
  // A set contact_required keeps auth from being left out as a default, so the events that carry a
  // configuration cover that key too.
  c.auth.contact_required = true;
  return c;
}

std::vector<EventKind> every_kind() {
  // Variants with optional or nested parts appear more than once. A decision comes with neither
  // optional, with the hash alone, and with the hash and either moment; a local grant comes with
  // each of the three asks and both proofs. Numbers sit at their upper limits where 255 and 65535
  // are used, and times go below zero. The two members differ in whether their optional fields are
  // filled. A new kind needs an entry here, or the round-trip test reports its index as uncovered.
  return {
      EventKind{EventKind::ConfigChanged{sample_config(), -1}},
      EventKind{EventKind::DayPlanned{sample_config().goals}},
      EventKind{EventKind::GoalCompleted{"g", GoalMethod::kPoseReps, 255, 65535}},
      EventKind{EventKind::PassStarted{5}},
      EventKind{EventKind::FocusStarted{"g"}},
      EventKind{EventKind::FocusEnded{"g"}},
      EventKind{EventKind::EmergencyStarted{}},
      EventKind{EventKind::Tamper{TamperKind::kClockChanged}},
      EventKind{EventKind::Heartbeat{}},
      EventKind{
          EventKind::MembersChanged{{Member{kAuthor, "age1", "PC", Role::kOwner, "n", true},
                                     Member{"b", "age2", "Phone", Role::kGuardian, "", false}}}},
      EventKind{
          EventKind::ForContact{-7, ContactAlert{ContactAlert::Tamper{TamperKind::kSafeMode}}}},
      EventKind{EventKind::Request{"r1", RequestKind{RequestKind::LaterBedtime{30}}}},
      EventKind{EventKind::Decision{"r1", false, std::nullopt, std::nullopt}},
      EventKind{EventKind::Decision{"r2", true, std::string(64, 'c'), EffectiveWhen::kNextWake}},
      EventKind{EventKind::Decision{"r3", true, "h", std::nullopt}},
      EventKind{EventKind::Decision{"r4", true, "h", EffectiveWhen::kNow}},
      EventKind{EventKind::GrantPermit{10}},
      EventKind{EventKind::RestDayGranted{}},
      EventKind{EventKind::BlockedAttempts{65535}},
      EventKind{EventKind::DiscoveryKey{std::string(64, 'd')}},
      EventKind{EventKind::SecretSet{AuthFactor::kPattern, SecretHolder::kGuardian, "$argon2id$x"}},
      EventKind{EventKind::SecretSet{AuthFactor::kPin, SecretHolder::kOwner, "$argon2id$o"}},
      EventKind{EventKind::RecoveryCodeSet{"$argon2id$y"}},
      EventKind{EventKind::LocalResetStarted{}},
      EventKind{EventKind::ContactApproval{event_with_kind(R"({"type":"heartbeat"})")}},
      EventKind{EventKind::LocalGrant{OfflineAsk{OfflineAsk::ExtraPermit{15}}, "123456",
                                      GrantProof{GrantProof::OfflineCode{"b"}}}},
      EventKind{EventKind::LocalGrant{OfflineAsk{OfflineAsk::RestDay{}}, "1",
                                      GrantProof{GrantProof::GuardianSecret{}}}},
      EventKind{EventKind::LocalGrant{OfflineAsk{OfflineAsk::LaterBedtime{45}}, "2",
                                      GrantProof{GrantProof::GuardianSecret{}}}},
  };
}

TEST(SignedEventRecords, RoundTripEveryKind) {
  std::vector<EventKind> kinds = every_kind();
  // One flag for each alternative of the variant, sized from the type itself. Adding an
  // alternative lengthens the vector, so a kind missing from every_kind fails the loop at the end
  // instead of going unnoticed.
  std::vector<bool> covered(std::variant_size_v<decltype(EventKind::value)>, false);
  for (const EventKind& kind : kinds) {
    // No previous event and a negative time are used for the whole run, so the null form of prev
    // and the sign of at_ms are covered with each kind.
    SignedEvent event{EventBody{kAuthor, 1, std::nullopt, -1000, kind}, kSig};
    std::string text = written(event);
    auto back = read_signed_event_json(text);
    ASSERT_TRUE(back) << back.error().text() << " in " << text;
    EXPECT_EQ(*back, event) << text;
    EXPECT_EQ(written(*back), text);
    covered[kind.value.index()] = true;
  }
  for (size_t i = 0; i < covered.size(); ++i)
    EXPECT_TRUE(covered[i]) << "kind " << i;
}

TEST(SignedEventRecords, WriteTheirExactForms) {
  // An absent prev is written as null, unlike the optional parts of a decision further down, which
  // are left out. The body written alone must equal the object embedded in the event, so both are
  // spelled out from the same value.
  SignedEvent first{EventBody{"a", 1, std::nullopt, -5, EventKind{EventKind::PassStarted{5}}}, "s"};
  EXPECT_EQ(written(first), R"({"body":{"author":"a","seq":1,"prev":null,"at_ms":-5,)"
                            R"("kind":{"type":"pass_started","minutes":5}},"sig":"s"})");
  std::string body;
  write_event_body_json(first.body, body);
  EXPECT_EQ(body, R"({"author":"a","seq":1,"prev":null,"at_ms":-5,)"
                  R"("kind":{"type":"pass_started","minutes":5}})");
  // The two optional keys vanish together here. The next check fills both and fixes their order,
  // hash before moment.
  EXPECT_EQ(kind_text(EventKind{EventKind::Decision{"r", false, std::nullopt, std::nullopt}}),
            R"({"type":"decision","request_id":"r","approved":false})");
  EXPECT_EQ(kind_text(EventKind{EventKind::Decision{"r", true, "h", EffectiveWhen::kNow}}),
            R"({"type":"decision","request_id":"r","approved":true,"config_hash":"h",)"
            R"("effective":"now"})");
  EXPECT_EQ(kind_text(EventKind{EventKind::LocalGrant{OfflineAsk{OfflineAsk::RestDay{}}, "c",
                                                      GrantProof{GrantProof::GuardianSecret{}}}}),
            R"({"type":"local_grant","what":{"ask":"rest_day"},"request_code":"c",)"
            R"("proof":{"proof":"guardian_secret"}})");
  // A nested tag may share its name with the key that holds it: the outer what is the field of the
  // request and the inner what is the tag of its variant. The same happens with alert and proof.
  EXPECT_EQ(kind_text(EventKind{EventKind::Request{"r", RequestKind{RequestKind::RestDay{}}}}),
            R"({"type":"request","request_id":"r","what":{"what":"rest_day"}})");
  EXPECT_EQ(kind_text(EventKind{EventKind::ForContact{
                1, ContactAlert{ContactAlert::Tamper{TamperKind::kClockChanged}}}}),
            R"({"type":"for_contact","happened_at_ms":1,)"
            R"("alert":{"alert":"tamper","what":"clock_changed"}})");
  EXPECT_EQ(kind_text(EventKind{EventKind::Heartbeat{}}), R"({"type":"heartbeat"})");
}

TEST(SignedEventReader, ReadsKindsByTheTagRules) {
  // The names are listed in the order in which the reader's message gives them, so a new kind must
  // be added here at its place as well.
  const std::string tags =
      "expected one of `config_changed`, `day_planned`, `goal_completed`, `pass_started`, "
      "`focus_started`, `focus_ended`, `emergency_started`, `tamper`, `heartbeat`, "
      "`members_changed`, `for_contact`, `request`, `decision`, `grant_permit`, "
      "`rest_day_granted`, `blocked_attempts`, `discovery_key`, `secret_set`, "
      "`recovery_code_set`, `local_reset_started`, `contact_approval`, `local_grant`";
  struct Case {
    std::string kind;
    std::string expected;              // the rewritten kind, or the error message
    std::string position_after = "}";  // the error's position: after this in the text
  };
  // Arrays give the tag first and then the fields in order, and the lengths in messages leave the
  // tag out: `["decision","r1"]` has length 1. A decision may end after approved, since its last
  // two fields are optional, and null for them reads as absent. Unknown keys are skipped even when
  // repeated, but repeated known ones are refused. In the for_contact case the field alert is
  // present, so the missing alert is the tag inside it.
  const std::vector<Case> cases = {
      {R"({"minutes":5,"type":"pass_started"})", R"({"type":"pass_started","minutes":5})"},
      {R"({"type":"heartbeat","extra":1,"extra":2})", R"({"type":"heartbeat"})"},
      {R"(["pass_started",5])", R"({"type":"pass_started","minutes":5})"},
      {R"(["heartbeat"])", R"({"type":"heartbeat"})"},
      {R"(["decision","r1",true])", R"({"type":"decision","request_id":"r1","approved":true})"},
      {R"(["decision","r1",true,"h"])",
       R"({"type":"decision","request_id":"r1","approved":true,"config_hash":"h"})"},
      {R"({"type":"decision","request_id":"r","approved":true,"config_hash":null,)"
       R"("effective":null})",
       R"({"type":"decision","request_id":"r","approved":true})"},
      {R"({"type":"pass_started","minutes":65535})", R"({"type":"pass_started","minutes":65535})"},
      {R"({"type":"goal_completed","goal_id":"g","method":"summary","score":255,"minutes":1})",
       R"({"type":"goal_completed","goal_id":"g","method":"summary","score":255,"minutes":1})"},
      {R"({"type":"config_changed","effective_from_ms":-9,"config":{"schedule":[[1],[2]],)"
       R"("permits_per_day":1,"permit_minutes":2,"permit_cooldown_minutes":3,)"
       R"("emergency_minutes":4,"emergency_penalty":5,"habit_penalty":false,"goals":[],)"
       R"("free_days":6,"essential_apps":[],"focus_apps":[],"web_allowlist":[]}})",
       R"({"type":"config_changed","config":{"schedule":{"wake":{"minutes":1},)"
       R"("bedtime":{"minutes":2}},"permits_per_day":1,"permit_minutes":2,)"
       R"("permit_cooldown_minutes":3,"emergency_minutes":4,"emergency_penalty":5,)"
       R"("habit_penalty":false,"goals":[],"free_days":6,"essential_apps":[],"focus_apps":[],)"
       R"("web_allowlist":[]},"effective_from_ms":-9})"},
      // Nested tags may be given by index.
      {R"({"type":"local_grant","what":{"ask":1},"request_code":"c","proof":{"proof":0,)"
       R"("approver":"b"}})",
       R"({"type":"local_grant","what":{"ask":"rest_day"},"request_code":"c",)"
       R"("proof":{"proof":"offline_code","approver":"b"}})"},
      {R"({"type":"local_grant","what":{"ask":3},"request_code":"c","proof":[1]})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"type":"local_grant","what":{"ask":"extra_permit"},"request_code":"c",)"
       R"("proof":{"proof":"guardian_secret"}})",
       "missing field `minutes`"},
      {R"({"type":"local_grant","what":"rest_day","request_code":"c","proof":[1]})",
       "invalid type: string \"rest_day\", expected internally tagged enum OfflineAsk"},
      {R"({"type":"local_grant","what":["later_bedtime"],"request_code":"c","proof":[1]})",
       "invalid length 0, expected struct variant OfflineAsk::LaterBedtime with 1 element"},
      {R"({"type":"local_grant","what":["rest_day"],"request_code":"c","proof":["offline_code"]})",
       "invalid length 0, expected struct variant GrantProof::OfflineCode with 1 element"},
      {R"({"type":"for_contact","happened_at_ms":1,"alert":{"what":"safe_mode"}})",
       "missing field `alert`"},
      // The tag read from text must be a name.
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier", "3"},
      {R"({"type":"Heartbeat"})", "unknown variant `Heartbeat`, " + tags, R"("Heartbeat")"},
      {R"({"minutes":5})", "missing field `type`"},
      {R"({"type":"heartbeat","type":"heartbeat"})", "duplicate field `type`",
       R"("heartbeat","type")"},
      {R"({"type":"pass_started","minutes":5,"minutes":5})", "duplicate field `minutes`"},
      {R"({"type":"pass_started","minutes":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"type":"pass_started","minutes":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"type":"pass_started","minutes":5.0})",
       "invalid type: floating point `5.0`, expected u16"},
      {R"({"type":"pass_started","minutes":"5"})", "invalid type: string \"5\", expected u16"},
      {R"({"type":"goal_completed","goal_id":"g","method":"summary","score":256,"minutes":1})",
       "invalid value: integer `256`, expected u8"},
      {R"({"type":"focus_started","goal_id":null})", "invalid type: null, expected a string"},
      {R"({"type":"decision","request_id":"r","approved":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"(["heartbeat",1])", "invalid length 1, expected 0 elements in sequence", "]"},
      {R"(["decision","r1"])",
       "invalid length 1, expected struct variant EventKind::Decision with 4 elements", "]"},
      {R"(["pass_started",5,6])", "invalid length 2, expected 1 elements in sequence", "]"},
      {"[]", "missing field `type`", "]"},
      {R"("heartbeat")",
       R"(invalid type: string "heartbeat", expected internally tagged enum EventKind)",
       R"("heartbeat")"},
  };
  for (const Case& c : cases) {
    std::string text = event_with_kind(c.kind);
    std::string got = outcome(text);
    // Accepted kinds are told from refusals by the first character: a rewritten kind starts with a
    // brace and no message in the table does.
    if (c.expected.front() == '{') {
      EXPECT_EQ(got, "ok " + event_with_kind(c.expected)) << c.kind;
    } else {
      // A refusal inside the kind's content is placed just after the kind.
      std::string anchor =
          R"("kind":)" + c.kind.substr(0, c.kind.find(c.position_after)) + c.position_after;
      // A lone closing bracket in position_after means the end of the whole kind. Other values
      // name a spot inside it: for `{"type":3}` with "3" the anchor is `"kind":{"type":3`, so the
      // column is that of the digit. Starting the anchor at the key keeps the search from matching
      // earlier text in the event.
      if (c.position_after == "}" || c.position_after == "]")
        anchor = R"("kind":)" + c.kind;
      EXPECT_EQ(got, c.expected + at_end_of(text, anchor)) << c.kind;
    }
  }
}

TEST(SignedEventReader, ReadsRecordsStraightFromText) {
  // The kind is given as an array so that an accepted event differs from its rewritten form, which
  // shows that the text was really read and written anew.
  const std::string body = R"({"author":"a","seq":1,"prev":null,"at_ms":-5,"kind":["heartbeat"]})";
  const std::string ok = R"(ok {"body":{"author":"a","seq":1,"prev":null,"at_ms":-5,)"
                         R"("kind":{"type":"heartbeat"}},"sig":"s"})";
  // The prefix before the body is eight characters long, so a column within the body's text is
  // moved by 8: the `]` that ends the 15 characters of `["a",1,null,-5]` is at column 23.
  auto event = [](std::string_view b) { return R"({"body":)" + std::string(b) + R"(,"sig":"s"})"; };
  struct Case {
    std::string text;
    std::string expected;
  };
  // White space around the event is accepted, anything else behind it is refused at its first
  // character, and line breaks restart the column. A body object may leave out prev, which is then
  // written as null. In an array each place counts, so leaving prev out puts -5 where a string or
  // null belongs. A surplus third element is reported as trailing characters at its opening quote,
  // after `[`, the body, `,"s"` and a comma, which makes the body's size plus 7.
  const std::vector<Case> cases = {
      {event(body), ok},
      {event(body) + " \n", ok},
      {"\t" + event(body) + "\r\n ", ok},
      {R"(["body","s"])",
       "invalid type: string \"body\", expected struct EventBody at line 1 "
       "column 7"},
      {R"([)" + body + R"(,"s"])", ok},
      {R"([)" + body + R"(,"s","t"])",
       "trailing characters at line 1 column " + std::to_string(body.size() + 7)},
      {R"([)" + body + R"(])",
       "invalid length 1, expected struct SignedEvent with 2 elements at line 1 column " +
           std::to_string(body.size() + 2)},
      {event(R"(["a",1,null,-5,{"type":"heartbeat"}])"), ok},
      {event(R"(["a",1,null,-5])"),
       "invalid length 4, expected struct EventBody with 5 elements at line 1 column 23"},
      {event(R"(["a",1,-5,{"type":"heartbeat"}])"),
       "invalid type: integer `-5`, expected a string at line 1 column 17"},
      {event(R"({"seq":1,"at_ms":-5,"kind":["heartbeat"],"author":"a"})"), ok},
      {event(R"({"seq":1,"at_ms":-5,"kind":["heartbeat"]})"),
       "missing field `author` at line 1 column 49"},
      {event(R"({"author":"a","at_ms":-5,"kind":["heartbeat"]})"),
       "missing field `seq` at line 1 column 54"},
      {event(R"({"author":"a","seq":1,"kind":["heartbeat"]})"),
       "missing field `at_ms` at line 1 column 51"},
      {event(R"({"author":"a","seq":1,"at_ms":1})"), "missing field `kind` at line 1 column 40"},
      {event(R"({"author":"a","seq":-1,"at_ms":1})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 30"},
      {event(R"({"author":"a","author":"a"})"), "duplicate field `author` at line 1 column 30"},
      {R"({"body":)" + body + R"(,"body":1})",
       "duplicate field `body` at line 1 column " + std::to_string(body.size() + 15)},
      {R"({"sig":"s"})", "missing field `body` at line 1 column 11"},
      {event(body) + "x",
       "trailing characters at line 1 column " + std::to_string(event(body).size() + 1)},
      {event(body) + "\n\n {", "trailing characters at line 3 column 2"},
      {"null", "invalid type: null, expected struct SignedEvent at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(SignedEventReader, SkipsDeepUnknownValuesOnlyInTextRecords) {
  // The value is nested 200000 levels deep and sits under an unknown key, once in the event and
  // once in its body. Both records must step over it without keeping it and without hitting the
  // nesting limit.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  std::string text = R"({"x":)" + deep + R"(,"body":{"y":)" + deep +
                     R"(,"author":"a","seq":1,"at_ms":0,"kind":{"type":"heartbeat"}},"sig":"s"})";
  // The outcome is cut for the failure message, as the text is more than 800000 characters long.
  EXPECT_TRUE(read_signed_event_json(text)) << outcome(text).substr(0, 200);
  // Inside a kind the content is buffered, so the nesting limit holds there.
  std::string in_kind = event_with_kind(R"({"type":"heartbeat","x":)" + deep + "}");
  // The first 24 characters are exactly the message, so the position behind it is left out of the
  // comparison.
  EXPECT_EQ(outcome(in_kind).substr(0, 24), "recursion limit exceeded");
}

TEST(SignedEventReader, ReadsAContactApprovalTextByTheSameRules) {
  // The approval holds another signed event as a JSON string. Its quotes are escaped when the
  // outer event is written and restored when it is read, so the inner text can go through the same
  // reader again, and the decision is reached only by that second read.
  std::string inner = event_with_kind(R"({"type":"decision","request_id":"r","approved":true})");
  SignedEvent outer{EventBody{kAuthor, 3, "p", 9, EventKind{EventKind::ContactApproval{inner}}},
                    kSig};
  auto back = read_signed_event_json(written(outer));
  ASSERT_TRUE(back);
  const auto& approval = std::get<EventKind::ContactApproval>(back->body.kind.value);
  auto decision = read_signed_event_json(approval.decision);
  ASSERT_TRUE(decision);
  EXPECT_TRUE(std::get<EventKind::Decision>(decision->body.kind.value).approved);
  // One extra comma is enough for a refusal, because the inner text must also be a single whole
  // event.
  EXPECT_FALSE(read_signed_event_json(approval.decision + ","));
}

TEST(OfflineGrantReaders, ReadBufferedPayloads) {
  // These readers take a value that is already parsed, so the tag may follow the payload and may
  // be an index. Index 2 selects later_bedtime, which comes after extra_permit and rest_day. The
  // parse results are used unchecked because the literals are valid JSON.
  auto ask = read_offline_ask_json(*json::parse(R"({"minutes":9,"ask":2})"));
  ASSERT_TRUE(ask);
  EXPECT_EQ(*ask, OfflineAsk{OfflineAsk::LaterBedtime{9}});
  // There are two proofs, with indexes 0 and 1, so 2 is the first index to be refused.
  auto proof = read_grant_proof_json(*json::parse(R"({"proof":2})"));
  ASSERT_FALSE(proof);
  EXPECT_EQ(proof.error().text(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

}  // namespace
}  // namespace tarnwick_core
