/*
 * Checks the JSON forms of members, requests, configuration changes and contact alerts. Values are
 * first sent through writing, parsing and reading and must come back equal, then selected ones are
 * compared with their exact text. The reader tests run tables of input text against one outcome
 * string, which holds either the rewritten value after ok or the message of the refusal. Requests,
 * changes and alerts share one set of rules for the tag that selects a variant, so their tables
 * probe the same edges with different payloads.
 */
#include "core/records/members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tests/json_outcome.h"

namespace tarnwick_core {
namespace {

template <class T>
void expect_outcomes(const std::vector<OutcomeCase>& cases) {
  // The type cannot be deduced from the cases, so callers name it. The input text is printed with
  // a failure, since the loop goes on and the cases have no other label.
  for (const OutcomeCase& c : cases)
    EXPECT_EQ(value_outcome<T>(c.text), c.expected) << c.text;
}

// Writing then reading gives the value back, and writing it again gives the
// same bytes.
template <class T>
void expect_round_trip(const T& value) {
  std::string text = written(value);
  auto parsed = json::parse(text);
  // A failed ASSERT leaves only this helper, not the test that called it. The results below are
  // thus not dereferenced after a failure, while the caller continues with its next value.
  ASSERT_TRUE(parsed) << text;
  auto back = json::from_value<T>(*parsed);
  ASSERT_TRUE(back) << back.error().text() << " in " << text;
  EXPECT_EQ(*back, value) << text;
  EXPECT_EQ(written(*back), text);
}

std::vector<Change> every_change() {
  // The position in this list matters: other tests take entry 12 for app_added and entry 17 for
  // local_methods, so a new change inserted before them shifts what they compare. A variant needs
  // an entry here to take part in the round trip. 65535 is the largest value that fits u16, and
  // the quoted title makes the writer escape it.
  return {
      Change{Change::Permits{3, 2}},
      Change{Change::PermitMinutes{5, 65535}},
      Change{Change::Cooldown{60, 1440}},
      Change{Change::EmergencyMinutes{15, 10}},
      Change{Change::EmergencyPenalty{1, 2}},
      Change{Change::HabitPenalty{true}},
      Change{Change::Bedtime{TimeOfDay{1350}, TimeOfDay{1380}}},
      Change{Change::Wake{TimeOfDay{390}, TimeOfDay{360}}},
      Change{Change::GoalAdded{"Read"}},
      Change{Change::GoalRemoved{"Run"}},
      Change{Change::GoalChanged{"Walk \"far\""}},
      Change{Change::FreeDays{96, 64}},
      Change{Change::AppAdded{AppList::kEssential, "windows:exe:S|a.exe"}},
      Change{Change::AppRemoved{AppList::kFocus, "windows:pfn:F"}},
      Change{Change::SiteAdded{"a.org"}},
      Change{Change::SiteRemoved{"b.org"}},
      Change{Change::WeeklyBonus{0, 3}},
      Change{Change::LocalMethods{{AuthFactor::kPin}, {AuthFactor::kPin, AuthFactor::kPassword}}},
      Change{Change::ContactRequired{false}},
  };
}

TEST(MemberRecords, RoundTripEveryVariant) {
  for (Role role : {Role::kOwner, Role::kGuardian, Role::kMinor, Role::kTrustedContact}) {
    // Here the last two fields have the values that are left out of the text, so the reader has to
    // restore them. The member after the loop fills both.
    expect_round_trip(Member{"d", "age1x", "Laptop", role, "", false});
  }
  expect_round_trip(Member{"d", "age1x", "Laptop", Role::kMinor, "node", true});
  // The changes go through as one list, which also covers reading and writing an array of tagged
  // values.
  expect_round_trip(every_change());
  for (const ContactAlert& alert :
       {ContactAlert{ContactAlert::Tamper{TamperKind::kPermissionRevoked}},
        ContactAlert{ContactAlert::Tamper{TamperKind::kServiceStopped}},
        ContactAlert{ContactAlert::Tamper{TamperKind::kClockChanged}},
        ContactAlert{ContactAlert::Tamper{TamperKind::kUninstallAttempt}},
        ContactAlert{ContactAlert::Tamper{TamperKind::kSafeMode}},
        ContactAlert{ContactAlert::Tamper{TamperKind::kDeviceSilent}},
        ContactAlert{ContactAlert::Emergency{}}, ContactAlert{ContactAlert::DailySummary{3, 5}},
        ContactAlert{ContactAlert::CodeGrant{}}, ContactAlert{ContactAlert::LocalReset{}},
        ContactAlert{ContactAlert::ExitScheduled{}}}) {
    expect_round_trip(alert);
  }
  for (const RequestKind& what :
       {RequestKind{RequestKind::ExtraPermit{15}}, RequestKind{RequestKind::AddSite{"a.org"}},
        RequestKind{RequestKind::LaterBedtime{30}}, RequestKind{RequestKind::RestDay{}},
        RequestKind{RequestKind::ConfigChange{every_change(), std::string(64, 'a')}},
        RequestKind{RequestKind::ConfigChange{{}, "h"}}}) {
    // A configuration change is tried with the full list and with an empty one. The other requests
    // carry a number, a string or no payload.
    expect_round_trip(what);
  }
}

TEST(MemberRecords, WriteTheirExactForms) {
  // An empty node_id and a false time_source are left out separately: the second member has an
  // empty node_id, yet writes time_source because it is true.
  EXPECT_EQ(written(Member{"d", "r", "l", Role::kTrustedContact, "", false}),
            R"({"device_id":"d","age_recipient":"r","label":"l","role":"trusted_contact"})");
  EXPECT_EQ(
      written(Member{"d", "r", "l", Role::kOwner, "", true}),
      R"({"device_id":"d","age_recipient":"r","label":"l","role":"owner","time_source":true})");
  EXPECT_EQ(written(RequestKind{RequestKind::ExtraPermit{15}}),
            R"({"what":"extra_permit","minutes":15})");
  EXPECT_EQ(written(RequestKind{RequestKind::RestDay{}}), R"({"what":"rest_day"})");
  // Nothing is left out here, unlike in a member: an empty list and an empty hash are both
  // written, and the reader demands both keys.
  EXPECT_EQ(written(RequestKind{RequestKind::ConfigChange{}}),
            R"({"what":"config_change","changes":[],"config_hash":""})");
  // Times are written as objects with a minutes key, also inside a change; the reader test below
  // refuses a bare number in their place.
  EXPECT_EQ(written(Change{Change::Bedtime{TimeOfDay{1350}, TimeOfDay{1380}}}),
            R"({"change":"bedtime","from":{"minutes":1350},"to":{"minutes":1380}})");
  EXPECT_EQ(written(every_change()[17]),
            R"({"change":"local_methods","from":["pin"],"to":["pin","password"]})");
  EXPECT_EQ(written(every_change()[12]),
            R"({"change":"app_added","list":"essential","app":"windows:exe:S|a.exe"})");
  EXPECT_EQ(written(ContactAlert{ContactAlert::DailySummary{3, 5}}),
            R"({"alert":"daily_summary","completed":3,"total":5})");
  EXPECT_EQ(written(ContactAlert{ContactAlert::Tamper{TamperKind::kClockChanged}}),
            R"({"alert":"tamper","what":"clock_changed"})");

  // These helpers write a key together with its value into an object that is already open. The
  // request shows the doubled name: the outer what is the field, the inner one the tag. The text
  // is complete only after close.
  std::string out;
  json::ObjectWriter object(out);
  json_field_members(object, {});
  json_field_request_kind(object, RequestKind{RequestKind::AddSite{"x.org"}});
  json_field_app_list(object, AppList::kFocus);
  object.close();
  EXPECT_EQ(out, R"({"members":[],"what":{"what":"add_site","domain":"x.org"},"list":"focus"})");
}

TEST(MemberReader, AppliesDefaultsAndRefusals) {
  // The shortest accepted member, in the writer's form, so it serves as input and as the expected
  // output of other forms.
  const std::string four = R"({"device_id":"d","age_recipient":"r","label":"l","role":"minor"})";
  // An array may stop after role, as the two fields behind it have defaults; three elements are
  // too few and seven too many, and both messages name the full count of six. Leaving a defaulted
  // key out is accepted, but null for it is refused, because the default stands in for a missing
  // key and not for a null. When several required keys are missing, the first in field order is
  // named: device_id, although role is missing too.
  expect_outcomes<Member>({
      {four, "ok " + four},
      {R"(["d","r","l","minor"])", "ok " + four},
      {R"(["d","r","l","minor","n"])",
       R"(ok {"device_id":"d","age_recipient":"r","label":"l","role":"minor","node_id":"n"})"},
      {R"(["d","r","l"])", "invalid length 3, expected struct Member with 6 elements"},
      {R"(["d","r","l","minor","n",true,1])", "invalid length 7, expected 6 elements in sequence"},
      {R"({"device_id":"d","age_recipient":"r","label":"l","role":"minor","time_source":null})",
       "invalid type: null, expected a boolean"},
      {R"({"device_id":"d","age_recipient":"r","label":"l","role":"minor","time_source":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"device_id":"d","age_recipient":"r","label":"l","role":"minor","node_id":null})",
       "invalid type: null, expected a string"},
      {R"({"device_id":"d","age_recipient":"r","label":"l","role":"Guardian"})",
       "unknown variant `Guardian`, expected one of `owner`, `guardian`, `minor`, "
       "`trusted_contact`"},
      {R"({"device_id":"d","age_recipient":"r","label":"l","role":1})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"age_recipient":"r","label":"l"})", "missing field `device_id`"},
  });
  EXPECT_EQ(value_outcome<std::vector<Member>>("{}"), "invalid type: map, expected a sequence");
  // A plain enum such as AppList or Role takes no index, in contrast to the tags of requests,
  // changes and alerts.
  EXPECT_EQ(value_outcome<AppList>("0"), "invalid type: integer `0`, expected string or map");
}

TEST(RequestKindReader, FollowsTheTagRules) {
  // The tag may come after the payload and may be an index: 3 is rest_day, and 5 is refused
  // because the five variants end at 4. Keys that the chosen variant does not use are skipped, so
  // minutes does no harm to a rest day. Minutes run from 0 to 65535. In the array form the tag is
  // not counted, which is why `["config_change",[]]` has length 1 and lacks its hash.
  expect_outcomes<RequestKind>({
      {R"({"what":"rest_day","minutes":5})", R"(ok {"what":"rest_day"})"},
      {R"({"what":3})", R"(ok {"what":"rest_day"})"},
      {R"({"what":5})", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"minutes":0,"what":"extra_permit"})", R"(ok {"what":"extra_permit","minutes":0})"},
      {R"({"what":"extra_permit","minutes":65535})",
       R"(ok {"what":"extra_permit","minutes":65535})"},
      {R"({"what":"extra_permit","minutes":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"what":"extra_permit","minutes":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"what":"extra_permit"})", "missing field `minutes`"},
      {R"({"minutes":1})", "missing field `what`"},
      {R"({"what":"Rest_day"})",
       "unknown variant `Rest_day`, expected one of `extra_permit`, `add_site`, "
       "`later_bedtime`, `rest_day`, `config_change`"},
      {R"({"what":"config_change","changes":[],"config_hash":"h"})",
       R"(ok {"what":"config_change","changes":[],"config_hash":"h"})"},
      {R"({"what":"config_change","changes":[]})", "missing field `config_hash`"},
      {R"({"what":"config_change","config_hash":"h"})", "missing field `changes`"},
      {R"(["config_change",[]])",
       "invalid length 1, expected struct variant RequestKind::ConfigChange with 2 elements"},
      {R"(["add_site"])",
       "invalid length 0, expected struct variant RequestKind::AddSite with 1 element"},
      {R"("rest_day")",
       "invalid type: string \"rest_day\", expected internally tagged enum "
       "RequestKind"},
  });
}

TEST(ChangeReader, RequiresEveryPayloadKey) {
  // Payload fields have no defaults, so leaving out on or list is refused, as is an array that
  // ends early. Each number keeps the width of its own field: 1440 reads as a cooldown, while 256
  // is too large for permits. With 19 variants the last index is 18, contact_required, and 19 is
  // refused. List names are case-sensitive, like the tags.
  expect_outcomes<Change>({
      {R"({"change":"permits","from":3,"to":256})", "invalid value: integer `256`, expected u8"},
      {R"({"change":"cooldown","from":60,"to":1440})",
       R"(ok {"change":"cooldown","from":60,"to":1440})"},
      {R"({"change":"bedtime","from":1350,"to":{"minutes":1380}})",
       "invalid type: integer `1350`, expected struct TimeOfDay"},
      {R"({"change":"site_added","domain":"a.org","note":1})",
       R"(ok {"change":"site_added","domain":"a.org"})"},
      {R"({"change":"habit_penalty"})", "missing field `on`"},
      {R"({"change":"app_added","app":"x"})", "missing field `list`"},
      {R"({"change":"app_added","list":"Focus","app":"x"})",
       "unknown variant `Focus`, expected `essential` or `focus`"},
      {R"(["permits",1])",
       "invalid length 1, expected struct variant Change::Permits with 2 elements"},
      {R"(["goal_added"])",
       "invalid length 0, expected struct variant Change::GoalAdded with 1 element"},
      {R"({"change":18,"on":true})", R"(ok {"change":"contact_required","on":true})"},
      {R"({"change":19})", "invalid value: integer `19`, expected variant index 0 <= i < 19"},
  });
}

TEST(ContactAlertReader, FollowsTheTagRules) {
  // Which keys matter depends on the tag: an emergency skips what even with an unknown value,
  // while for tamper it must be one of the six names. Without the tag, what alone does not
  // identify a tamper alert and the missing tag is reported. The summary counts are u8, so 256 is
  // refused.
  expect_outcomes<ContactAlert>({
      {R"({"alert":"daily_summary","completed":256,"total":1})",
       "invalid value: integer `256`, expected u8"},
      {R"({"alert":"emergency","what":"x"})", R"(ok {"alert":"emergency"})"},
      {R"({"alert":"tamper","what":"Safe_mode"})",
       "unknown variant `Safe_mode`, expected one of `permission_revoked`, `service_stopped`, "
       "`clock_changed`, `uninstall_attempt`, `safe_mode`, `device_silent`"},
      {R"({"what":"safe_mode"})", "missing field `alert`"},
      {R"(["daily_summary",1])",
       "invalid length 1, expected struct variant ContactAlert::DailySummary with 2 elements"},
      {R"(["tamper"])",
       "invalid length 0, expected struct variant ContactAlert::Tamper with 1 "
       "element"},
  });
}

}  // namespace
}  // namespace tarnwick_core
