/*
 * Checks the relay in two layers. Tables of JSON texts go through a reader and, where that
 * succeeds, straight back through the writer, so one expected text proves both what was understood
 * and the exact form written; failures are judged by their error text. The later tests send whole
 * calls to a socket served by the test itself, which answers with a prepared reply and records the
 * line it got. There the server must be set up before the call, and the recorded line is fetched
 * after it.
 */
#include "desktop/app/relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/tests/line_server.h"

namespace tarnwick_app {
namespace {

using ::testing::StartsWith;

// One case of a table: the text read, and either the text written anew or
// the failure text (a prefix when `prefix_only`).
struct RelayCase {
  // Becomes the last part of the test's name through the lambda that ends each table, so it must
  // be unique within its table and hold only characters that GoogleTest allows in a name.
  const char* name;
  std::string input;
  std::string output;
  bool fails = false;
  bool prefix_only = false;
};

// GoogleTest finds this overload by the argument's type and uses it to show the parameter; without
// it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const RelayCase& c, std::ostream* out) {
  *out << c.name;
}

// Both flags keep their default of false, so check() expects success and compares the whole text.
RelayCase writes(const char* name, std::string input, std::string output) {
  return {name, std::move(input), std::move(output)};
}
// The braces fill the members by position: the fourth is `fails`, and below the fifth is
// `prefix_only`. Reordering the struct's members would change what these helpers say.
RelayCase fails(const char* name, std::string input, std::string error) {
  return {name, std::move(input), std::move(error), true};
}
RelayCase fails_with_prefix(const char* name, std::string input, std::string error) {
  return {name, std::move(input), std::move(error), true, true};
}

// A template, so that requests and replies can share it: the result need only convert to bool and
// offer error(). `written` is the text written anew, or empty when reading failed. The ASSERT
// macros return from this function only, not from the test that calls it, so a test should do
// nothing after it that relies on the outcome.
template <class Result>
void check(const RelayCase& c, const Result& result, const std::string& written) {
  if (c.fails) {
    // Must come before error() is used, since a result that holds a value has no error to show.
    // The text written from that value goes into the message, which tells what the reader made of
    // the bad input.
    ASSERT_FALSE(result) << "read as " << written;
    if (c.prefix_only) {
      EXPECT_THAT(result.error(), StartsWith(c.output));
    } else {
      EXPECT_EQ(result.error(), c.output);
    }
  } else {
    // Stops here on a failed read, so that the reader's own error is reported and not a second
    // mismatch against an empty text.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(written, c.output);
  }
}

// The tail of the error for an unknown command. TagOfAnotherCase compares it in full, so the
// names, their order and the backquotes all count: a new command has to be added here at the same
// place as in the reader's list.
const std::string kRequestNames =
    "`status`, `active_config`, `today_goals`, `members`, `devices_seen`, `create_profile`, "
    "`check_secret`, `set_secret`, `set_config`, `plan_day`, `start_pass`, `start_focus`, "
    "`end_focus`, `complete_goal`, `emergency`, `pairing_offer`, `pairing_poll`, "
    "`pairing_confirm`, `pairing_cancel`, `pairing_join`, `my_role`, `family_request`, "
    "`pending_requests`, `family_alerts`, `auth_state`, `authorize_local`, `lock_settings`, "
    "`diagnostic_report`, `erase_all`";

// The members of a config without the braces around them, in the order in which they are written.
// A case can thus close the object at once or first append more members, such as
// `weekly_bonus_permits`, and the same text serves as input and as expected output.
const std::string kConfigBase =
    R"("schedule":{"wake":{"minutes":390},"bedtime":{"minutes":1350}},"permits_per_day":3,)"
    R"("permit_minutes":5,"permit_cooldown_minutes":60,"emergency_minutes":15,)"
    R"("emergency_penalty":1,"habit_penalty":false,"goals":[],"free_days":96,)"
    R"("essential_apps":[],"focus_apps":[],"web_allowlist":[])";

// Has no state of its own; it only ties the table's parameter type to the test below.
class RequestTest : public ::testing::TestWithParam<RelayCase> {};

TEST_P(RequestTest, ReadsAndWritesAnew) {
  auto request = read_request_value(GetParam().input);
  // The result is dereferenced only when reading succeeded; otherwise check() gets an empty text
  // and looks at the error alone.
  check(GetParam(), request, request ? write_request_json(*request) : "");
}

// The accepted cases fix the written form: unknown members vanish, members take a set order
// whatever the input's order, and a goal's empty `sites` or a config's zero bonus and empty `auth`
// are left out, while the `goals` of a plan stay even when empty. An `auth` with one method is
// kept whole. The refused cases sit next to the limits: a score of 256 is one above what a u8
// holds, and minutes of -1 one below a u16. A member given twice is refused even when both values
// are equal.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestTest,
    ::testing::Values(
        writes("UnknownMembersDropped", R"({"cmd":"status","note":"x"})", R"({"cmd":"status"})"),
        writes(
            "FieldsInTheirOrder",
            R"({"minutes":30,"score":80,"method":"pose_reps","goal_id":"g1","cmd":"complete_goal"})",
            R"({"cmd":"complete_goal","goal_id":"g1","method":"pose_reps","score":80,"minutes":30})"),
        writes("EmptyPlan", R"({"cmd":"plan_day","goals":[]})", R"({"cmd":"plan_day","goals":[]})"),
        writes(
            "GoalWithoutAppsAndSites",
            R"({"cmd":"plan_day","goals":[{"sites":[],"id":"g","title":"Read","kind":"key",)"
            R"("target_minutes":30,"target_count":1,"methods":["reading_presence"],"weekdays":31}]})",
            R"({"cmd":"plan_day","goals":[{"id":"g","title":"Read","kind":"key",)"
            R"("target_minutes":30,"target_count":1,"methods":["reading_presence"],"weekdays":31}]})"),
        writes("ConfigWithoutItsEmptyParts",
               R"({"cmd":"set_config","config":{)" + kConfigBase +
                   R"(,"weekly_bonus_permits":0,"auth":{"local":[],"contact_required":false}}})",
               R"({"cmd":"set_config","config":{)" + kConfigBase + "}}"),
        writes("ConfigReadWithoutThem", R"({"cmd":"set_config","config":{)" + kConfigBase + "}}",
               R"({"cmd":"set_config","config":{)" + kConfigBase + "}}"),
        writes("ProfileWithAuth",
               R"({"cmd":"create_profile","label":"PC","config":{)" + kConfigBase +
                   R"(,"auth":{"local":["pin"],"contact_required":false}}})",
               R"({"cmd":"create_profile","label":"PC","config":{)" + kConfigBase +
                   R"(,"auth":{"local":["pin"],"contact_required":false}}})"),
        writes("Secret", R"({"cmd":"authorize_local","secret":"1234","factor":"pin"})",
               R"({"cmd":"authorize_local","factor":"pin","secret":"1234"})"),
        writes("FamilyRequest",
               R"({"cmd":"family_request","what":{"minutes":30,"what":"extra_permit"}})",
               R"({"cmd":"family_request","what":{"what":"extra_permit","minutes":30}})"),
        writes("Escapes", "{\"cmd\":\"pairing_join\",\"qr\":\"q\",\"label\":\"a\\\"b\\nc\"}",
               "{\"cmd\":\"pairing_join\",\"qr\":\"q\",\"label\":\"a\\\"b\\nc\"}"),
        writes("Platform", R"({"cmd":"diagnostic_report","platform":["linux","x86_64"]})",
               R"({"cmd":"diagnostic_report","platform":["linux","x86_64"]})"),
        fails(
            "ScoreTooLarge",
            R"({"cmd":"complete_goal","goal_id":"g1","method":"pose_reps","score":256,"minutes":1})",
            "invalid value: integer `256`, expected u8"),
        fails(
            "MinutesNegative",
            R"({"cmd":"complete_goal","goal_id":"g1","method":"pose_reps","score":1,"minutes":-1})",
            "invalid value: integer `-1`, expected u16"),
        fails_with_prefix(
            "ScoreFractional",
            R"({"cmd":"complete_goal","goal_id":"g1","method":"pose_reps","score":80.5,"minutes":1})",
            "invalid type: floating point `80.5`, expected u8"),
        fails("TagOfAnotherCase", R"({"cmd":"Status"})",
              "unknown variant `Status`, expected one of " + kRequestNames),
        fails("TagNumber", R"({"cmd":1})",
              "invalid type: integer `1`, expected variant identifier"),
        fails("NoTag", R"({"goal_id":"g"})", "missing field `cmd`"),
        fails("MissingField", R"({"cmd":"start_focus"})", "missing field `goal_id`"),
        fails("FieldTwice", R"({"cmd":"start_focus","goal_id":"a","goal_id":"a"})",
              "duplicate field `goal_id`"),
        fails("NotAnObject", R"("status")",
              "invalid type: string \"status\", expected internally tagged enum Request"),
        fails("Number", "5", "invalid type: integer `5`, expected internally tagged enum Request"),
        fails("Null", "null", "invalid type: null, expected internally tagged enum Request"),
        fails("TextForASequence", R"({"cmd":"diagnostic_report","platform":"x"})",
              "invalid type: string \"x\", expected a sequence"),
        fails("UnknownFactor", R"({"cmd":"check_secret","factor":"face","secret":"s"})",
              "unknown variant `face`, expected one of `pin`, `password`, `pattern`, `biometric`")),
    [](const auto& info) { return std::string(info.param.name); });

// Follows "expected one of" in the error for an unknown reply type. Its cases compare a prefix,
// since a position comes after the list. Errors about the tag or the JSON syntax carry such a
// position in this table, whereas those about a member of a known type, such as a missing `value`,
// are expected without one.
const std::string kReplyNames =
    "`status`, `config`, `goals`, `members`, `devices`, `role`, `requests`, `alerts`, `auth`, "
    "`effective`, `text`, `maybe_text`, `ok`, `error`";

// How an agent status without any members is written: the five members are spelled out as null and
// not left out.
const std::string kNullAgent =
    R"({"core":null,"blocked_app":null,"blocked_at_ms":null,"grace_until_ms":null,"synced_at_ms":null})";

// Wraps a core in a status reply whose agent has no other member. The text written back is longer
// than this, because the four absent members then appear as null, so the accepted status cases
// spell out their expected output and don't use this helper for it.
std::string status_with(const std::string& core) {
  return R"({"type":"status","agent":{"core":)" + core + "}}";
}

// Already in the written form, with `sleep_at_ms` as an explicit null, so it can stand on both
// sides of a case. The cases below cut and swap exact pieces of it; a change to its spacing or
// values must be carried over to those pieces.
const std::string kStatusCore =
    R"({"state":{"state":"pass","until_ms":5},"permits_left":2,"day_start_ms":1,"next_wake_ms":2,)"
    R"("sleep_at_ms":null,"free_day":false,"needs_plan":true,"goals":[{"goal_id":"g","title":"T",)"
    R"("kind":"key","done_count":0,"target_count":1,"focus_minutes":0,"target_minutes":30,)"
    R"("completed":false}]})";

// Changes the first place where `replace` occurs and wraps the outcome as a reply. Swapping
// `"permits_left":2` for `"permits_left":256`, for example, gives a status that is wrong in that
// one number only. A piece that does not occur makes find() return npos and replace() throw, so an
// outdated piece can't pass unnoticed as an unchanged core.
std::string core_with(const std::string& replace, const std::string& by) {
  std::string core = kStatusCore;
  core.replace(core.find(replace), replace.size(), by);
  return status_with(core);
}

// The state of an `auth` reply in its written form, again usable as input and as expected output.
const std::string kAuth =
    R"({"methods":["pin"],"usable":["pin"],"guardian_methods":[],"locked_until_ms":0,)"
    R"("reset_at_ms":null,"has_recovery_code":false,"contact_required":false,"contacts":0,)"
    R"("unlocked":true})";

// Works as core_with does, on kAuth. Taking out `"reset_at_ms":null,` gives an input that still
// has to be written with the null, hence as kAuth unchanged.
std::string auth_with(const std::string& replace, const std::string& by) {
  std::string auth = kAuth;
  auth.replace(auth.find(replace), replace.size(), by);
  return R"({"type":"auth","state":)" + auth + "}";
}

// The instantiated cases are registered under Replies/ReplyTest, which is why the plain test
// further down can use the name ReplyTest without clashing with this fixture.
class ReplyTest : public ::testing::TestWithParam<RelayCase> {};

TEST_P(ReplyTest, ReadsAndWritesAnew) {
  auto response = read_response_json(GetParam().input);
  // Unlike a request, a reply is read from the raw text an agent sent, so the table also covers
  // white space around it, empty input and text after its end.
  check(GetParam(), response, response ? write_response(*response) : "");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTest,
    ::testing::Values(
        writes("Ok", R"({"type":"ok"})", R"({"type":"ok"})"),
        writes("OkWithOtherMembers", R"({"type":"ok","note":[1,{}]})", R"({"type":"ok"})"),
        writes("TagAfterTheValue", R"({"value":"abc","type":"text"})",
               R"({"type":"text","value":"abc"})"),
        writes("ConfigAbsent", R"({"type":"config"})", R"({"type":"config","config":null})"),
        writes("ConfigNull", R"({"type":"config","config":null})",
               R"({"type":"config","config":null})"),
        writes("RoleAbsent", R"({"type":"role"})", R"({"type":"role","role":null})"),
        writes("Role", R"({"type":"role","role":"minor"})", R"({"type":"role","role":"minor"})"),
        writes("MaybeTextAbsent", R"({"type":"maybe_text"})",
               R"({"type":"maybe_text","value":null})"),
        writes("Refusal",
               R"({"type":"error","code":"denied.cooldown","message":"m","cooldown_minutes":42})",
               R"({"type":"error","code":"denied.cooldown","message":"m","cooldown_minutes":42})"),
        writes("CooldownAtItsMaximum",
               R"({"type":"error","code":"c","message":"m","cooldown_minutes":65535})",
               R"({"type":"error","code":"c","message":"m","cooldown_minutes":65535})"),
        writes("EffectiveNegative", R"({"type":"effective","from_ms":-1})",
               R"({"type":"effective","from_ms":-1})"),
        writes("WhiteSpaceAround", " \t{\"type\":\"ok\"} \r\n", R"({"type":"ok"})"),
        writes("TextEscapes", "{\"type\":\"text\",\"value\":\"a\\\"b\\nc\"}",
               "{\"type\":\"text\",\"value\":\"a\\\"b\\nc\"}"),
        writes("EmptyAgentStatus", R"({"type":"status","agent":{}})",
               R"({"type":"status","agent":)" + kNullAgent + "}"),
        writes(
            "Status", status_with(kStatusCore),
            R"({"type":"status","agent":{"core":)" + kStatusCore +
                R"(,"blocked_app":null,"blocked_at_ms":null,"grace_until_ms":null,"synced_at_ms":null}})"),
        writes(
            "StatusWithoutSleep", core_with(R"("sleep_at_ms":null,)", ""),
            R"({"type":"status","agent":{"core":)" + kStatusCore +
                R"(,"blocked_app":null,"blocked_at_ms":null,"grace_until_ms":null,"synced_at_ms":null}})"),
        writes(
            "TagAfterPayload",
            core_with(R"({"state":"pass","until_ms":5})", R"({"until_ms":5,"state":"pass"})"),
            R"({"type":"status","agent":{"core":)" + kStatusCore +
                R"(,"blocked_app":null,"blocked_at_ms":null,"grace_until_ms":null,"synced_at_ms":null}})"),
        writes(
            "PayloadBesideABareVariant",
            core_with(R"({"state":"pass","until_ms":5})", R"({"state":"sleep","until_ms":5})"),
            [] {
              // `sleep` carries no data, so the `until_ms` beside it in the input must be dropped.
              // The expected text is built in a lambda called on the spot, because core_with would
              // close the agent before its four null members.
              std::string core = kStatusCore;
              // 29 is the length of `{"state":"pass","until_ms":5}`, braces included, and has to
              // change together with that text.
              core.replace(core.find(R"({"state":"pass","until_ms":5})"), 29,
                           R"({"state":"sleep"})");
              return R"({"type":"status","agent":{"core":)" + core +
                     R"(,"blocked_app":null,"blocked_at_ms":null,"grace_until_ms":null,"synced_at_ms":null}})";
            }()),
        writes(
            "MemberDefaults",
            R"({"type":"members","members":[{"device_id":"d","age_recipient":"a","label":"l","role":"owner","x":{}}]})",
            R"({"type":"members","members":[{"device_id":"d","age_recipient":"a","label":"l","role":"owner"}]})"),
        writes("DevicesEmpty", R"({"type":"devices","devices":[]})",
               R"({"type":"devices","devices":[]})"),
        writes(
            "DeviceTimesAtTheirLimits",
            R"({"type":"devices","devices":[{"device_id":"d","label":"l","last_seen_ms":9223372036854775807,"longest_gap_ms":-5,"is_me":true}]})",
            R"({"type":"devices","devices":[{"device_id":"d","label":"l","last_seen_ms":9223372036854775807,"longest_gap_ms":-5,"is_me":true}]})"),
        writes(
            "Alerts",
            R"({"type":"alerts","alerts":[{"at_ms":1,"alert":{"alert":"blocked_sites","count":65535},"device_label":"kid"},)"
            R"({"at_ms":2,"alert":{"what":{"ask":"later_bedtime","minutes":30},"alert":"granted"},"device_label":"kid"},)"
            R"({"at_ms":3,"alert":{"alert":"tamper","what":"clock_changed"},"device_label":"kid"}]})",
            R"({"type":"alerts","alerts":[{"at_ms":1,"alert":{"alert":"blocked_sites","count":65535},"device_label":"kid"},)"
            R"({"at_ms":2,"alert":{"alert":"granted","what":{"ask":"later_bedtime","minutes":30}},"device_label":"kid"},)"
            R"({"at_ms":3,"alert":{"alert":"tamper","what":"clock_changed"},"device_label":"kid"}]})"),
        writes(
            "Requests",
            R"({"type":"requests","requests":[{"request_id":"r","what":{"what":"rest_day"},"at_ms":4}]})",
            R"({"type":"requests","requests":[{"request_id":"r","what":{"what":"rest_day"},"at_ms":4}]})"),
        writes("AuthWithoutReset", auth_with(R"("reset_at_ms":null,)", ""),
               R"({"type":"auth","state":)" + kAuth + "}"),
        writes("ContactsAtTheirMaximum", auth_with(R"("contacts":0)", R"("contacts":4294967295)"),
               auth_with(R"("contacts":0)", R"("contacts":4294967295)")),
        fails("TextWithoutValue", R"({"type":"text"})", "missing field `value`"),
        fails("TextNull", R"({"type":"text","value":null})",
              "invalid type: null, expected a string"),
        fails("ErrorWithoutCooldown", R"({"type":"error","code":"c","message":"m"})",
              "missing field `cooldown_minutes`"),
        fails("CooldownTooLarge",
              R"({"type":"error","code":"c","message":"m","cooldown_minutes":65536})",
              "invalid value: integer `65536`, expected u16"),
        fails("CooldownNegative",
              R"({"type":"error","code":"c","message":"m","cooldown_minutes":-1})",
              "invalid value: integer `-1`, expected u16"),
        fails("CooldownFractional",
              R"({"type":"error","code":"c","message":"m","cooldown_minutes":5.0})",
              "invalid type: floating point `5.0`, expected u16"),
        fails("EffectiveTooLarge", R"({"type":"effective","from_ms":9223372036854775808})",
              "invalid value: integer `9223372036854775808`, expected i64"),
        fails_with_prefix("TagOfAnotherCase", R"({"type":"Text","value":"a"})",
                          "unknown variant `Text`, expected one of " + kReplyNames +
                              " at line 1 column"),
        fails_with_prefix(
            "TagNumber", R"({"type":10,"value":"a"})",
            "invalid type: integer `10`, expected variant identifier at line 1 column"),
        fails_with_prefix("TagTwice", R"({"type":"text","type":"text","value":"a"})",
                          "duplicate field `type` at line 1 column"),
        fails("KeyTwice", R"({"type":"text","value":"a","value":"a"})", "duplicate field `value`"),
        fails_with_prefix("CutAfterAnUnknownTag", R"({"type":"bogus",)",
                          "unknown variant `bogus`, expected one of " + kReplyNames),
        fails("Nothing", "", "EOF while parsing a value at line 1 column 0"),
        fails("OnlyALineFeed", "\n", "EOF while parsing a value at line 2 column 0"),
        fails_with_prefix("TrailingCharacters", R"({"type":"ok"} x)",
                          "trailing characters at line 1 column"),
        fails_with_prefix("SecondValue", R"({"type":"ok"}{"type":"ok"})",
                          "trailing characters at line 1"),
        fails_with_prefix(
            "Null", "null",
            "invalid type: null, expected internally tagged enum Response at line 1 column"),
        fails_with_prefix("NoTag", R"({"value":"a"})", "missing field `type` at line 1 column"),
        fails_with_prefix("UnknownKind", R"({"type":"pong"})",
                          "unknown variant `pong`, expected one of " + kReplyNames),
        fails_with_prefix("CutInsideTheText", std::string(R"({"type":"text","value":")") + "abc",
                          "EOF while parsing a string at line 1"),
        fails("StatusWithoutNeedsPlan", core_with(R"("needs_plan":true,)", ""),
              "missing field `needs_plan`"),
        fails("StatusWithoutFreeDayAndGoals",
              core_with(R"("free_day":false,"needs_plan":true,"goals":)",
                        R"("needs_plan":true,"x":)"),
              "missing field `free_day`"),
        fails("UnknownDayState", core_with(R"("state":"pass","until_ms":5)", R"("state":"Pass")"),
              "unknown variant `Pass`, expected one of `sleep`, `locked`, `pass`, `focus`, `free`, "
              "`emergency`"),
        fails("PassWithoutItsEnd", core_with(R"("state":"pass","until_ms":5)", R"("state":"pass")"),
              "missing field `until_ms`"),
        fails("FocusWithoutSites",
              core_with(R"("state":"pass","until_ms":5)",
                        R"("state":"focus","goal_id":"g","apps":[])"),
              "missing field `sites`"),
        fails("DayStateAsText", core_with(R"({"state":"pass","until_ms":5})", R"("sleep")"),
              "invalid type: string \"sleep\", expected internally tagged enum DayState"),
        fails("PermitsTooLarge", core_with(R"("permits_left":2)", R"("permits_left":256)"),
              "invalid value: integer `256`, expected u8"),
        fails("PermitsNegative", core_with(R"("permits_left":2)", R"("permits_left":-1)"),
              "invalid value: integer `-1`, expected u8"),
        fails("PermitsFractional", core_with(R"("permits_left":2)", R"("permits_left":3.0)"),
              "invalid type: floating point `3.0`, expected u8"),
        fails("PermitsAsText", core_with(R"("permits_left":2)", R"("permits_left":"3")"),
              "invalid type: string \"3\", expected u8"),
        fails("AuthWithoutContacts", auth_with(R"(,"contacts":0)", ""), "missing field `contacts`"),
        fails(
            "NodeIdNull",
            R"({"type":"members","members":[{"device_id":"d","age_recipient":"a","label":"l","role":"owner","node_id":null}]})",
            "invalid type: null, expected a string"),
        fails(
            "LabelTwice",
            R"({"type":"devices","devices":[{"device_id":"d","label":"l","label":"l","last_seen_ms":1,"longest_gap_ms":1,"is_me":true}]})",
            "duplicate field `label`"),
        fails(
            "DeviceTimeTooLarge",
            R"({"type":"devices","devices":[{"device_id":"d","label":"l","last_seen_ms":9223372036854775808,"longest_gap_ms":1,"is_me":true}]})",
            "invalid value: integer `9223372036854775808`, expected i64"),
        fails("DevicesNull", R"({"type":"devices","devices":null})",
              "invalid type: null, expected a sequence"),
        fails_with_prefix("DeviceAsText", R"({"type":"devices","devices":["d"]})",
                          "invalid type: string"),
        fails(
            "BlockedSitesTooMany",
            R"({"type":"alerts","alerts":[{"at_ms":1,"alert":{"alert":"blocked_sites","count":65536},"device_label":"kid"}]})",
            "invalid value: integer `65536`, expected u16"),
        fails("ContactsTooMany", auth_with(R"("contacts":0)", R"("contacts":4294967296)"),
              "invalid value: integer `4294967296`, expected u32")),
    [](const auto& info) { return std::string(info.param.name); });

// The table's DeviceAsText looks only at the start of this error; here the name of the record,
// which comes later in the message, is checked too.
TEST(ReplyTest, ADeviceThatIsTextNamesTheRecord) {
  auto response = read_response_json(R"({"type":"devices","devices":["d"]})");
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(), ::testing::HasSubstr("expected struct DeviceSeen"));
}

// The relay against an agent socket served by the test.
class RelayCallTest : public ::testing::Test {
 protected:
  // The server runs in the test's own process, so the uid the relay is told to expect is the
  // test's own. The empty sleep makes any pause taken through it cost no time.
  RelayCallTest() {
    socket_.path = server_.path();
    socket_.server_uid = ::getuid();
    socket_.sleep = [](auto) {};
  }

  // Serves one connection: records the line and answers `reply`.
  void answer(std::string reply) {
    // Listening starts before this function returns, so the socket is there by the time a test
    // makes its call.
    server_.listen();
    server_.serve(
        [this, reply = std::move(reply)](int fd) {
          // The handler owns its copy of the reply, because answer() may have returned, and its
          // parameter gone, when the connection comes. It reads the line before it sends anything;
          // the recorded text includes the closing line feed, as the tests' expected lines show.
          received_ = tarnwick_platform::read_line(fd);
          tarnwick_platform::send_all(fd, reply);
        },
        /*once=*/true);
  }

  std::string received() {
    // The handler writes received_ while a call is under way, so the server is stopped before the
    // text is read. If no connection came, the text is still empty, which is how a test can show
    // that nothing was sent.
    server_.stop();
    return received_;
  }

  tarnwick_platform::LineServer server_;
  tarnwick_platform::AgentSocket socket_;
  std::string received_;
};

TEST_F(RelayCallTest, TheAgentGetsTheCanonicalLineAndThePageTheCanonicalReply) {
  answer(
      "{ \"cooldown_minutes\": 42, \"type\": \"error\", \"code\": \"denied.cooldown\", "
      "\"message\": \"denied: cooldown\" }\r\n");
  // `note` is dropped on the way out. On the way back the spaces and the CR LF go, and
  // `cooldown_minutes` moves from first to last. A refusal by the agent is still a successful call
  // at this level: it is returned as a reply, not as an error.
  auto reply = relay_to_agent(socket_, R"({"note":1,"cmd":"start_pass"})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(
      *reply,
      R"({"type":"error","code":"denied.cooldown","message":"denied: cooldown","cooldown_minutes":42})");
  EXPECT_EQ(received(), "{\"cmd\":\"start_pass\"}\n");
}

TEST_F(RelayCallTest, AnUnreadableRequestNeverReachesTheAgent) {
  answer(R"({"type":"ok"})");
  // `start_focus` needs a `goal_id`, so reading the request fails before any line is sent. The
  // error is the reader's own text behind a prefix that names the argument and the command.
  auto reply = relay_to_agent(socket_, R"({"cmd":"start_focus"})");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "invalid args `request` for command `agent`: missing field `goal_id`");
  EXPECT_EQ(received(), "");
}

TEST_F(RelayCallTest, AnUnreadableReplyFailsTheCall) {
  answer("{\"type\":\"pong\"}\n");
  auto reply = relay_to_agent(socket_, R"({"cmd":"status"})");
  ASSERT_FALSE(reply);
  // Only the start is compared, as the list of known types and a position follow.
  EXPECT_THAT(reply.error(), StartsWith("unknown variant `pong`"));
}

TEST_F(RelayCallTest, AnAgentThatClosesWithoutReplyingFailsTheCall) {
  server_.listen();
  // Set up by hand because answer() would send a reply; this handler returns without reading or
  // sending anything. The test asks only that the call fails and leaves the wording of the error
  // open.
  server_.serve([](int) {}, /*once=*/true);
  auto reply = relay_to_agent(socket_, R"({"cmd":"status"})");
  ASSERT_FALSE(reply);
}

TEST_F(RelayCallTest, ACompletionIsReportedAsCompleteGoal) {
  answer("{\"type\":\"ok\"}\n");
  // The values are given by position: goal, method, score, minutes. The expected line below shows
  // each under its name, and with 90 and 45 differing, a swap of the last two would be noticed.
  EXPECT_TRUE(report_completion(socket_, Completion{"read-1", "reading_presence", 90, 45}));
  EXPECT_EQ(
      received(),
      R"({"cmd":"complete_goal","goal_id":"read-1","method":"reading_presence","score":90,"minutes":45})"
      "\n");
}

TEST_F(RelayCallTest, ARefusedCompletionFailsWithItsCode) {
  // Here the reply has no line feed at its end, and its code is expected all the same.
  answer(
      R"({"type":"error","code":"denied.already_completed","message":"m","cooldown_minutes":0})");
  auto reported = report_completion(socket_, Completion{"read-1", "reading_presence", 90, 45});
  ASSERT_FALSE(reported);
  // relay_to_agent would hand back such a refusal as a reply, but report_completion turns it into
  // a failure. Its error is the `code`, not the `message`, so callers can compare it with known
  // codes.
  EXPECT_EQ(reported.error(), "denied.already_completed");
}

}  // namespace
}  // namespace tarnwick_app
