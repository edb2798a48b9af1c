/*
 * Pins the JSON form of the configuration records in both directions, and the digest taken over
 * the written text. The tests lean on one small configuration kept both as a value and as its
 * exact text, and they vary a part of either. Writer tests compare the text itself, while reader
 * tests compare a single outcome string: ok and the rewritten record, or the message of the
 * refusal. A change in key order or in which defaults are left out therefore shows in the writer
 * tests and in the fixed digest.
 */
#include "core/records/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tests/json_outcome.h"

namespace tarnwick_core {
namespace {

// This value and kMinimalText describe the same configuration and must change together, or the
// writer, reader and hash tests disagree. The members not set here keep their defaults: the goals
// and the other lists appear in the text as empty arrays, the weekly bonus and auth do not appear.
Config minimal_config() {
  Config c;
  c.schedule = Schedule{TimeOfDay{390}, TimeOfDay{1350}};
  c.permits_per_day = 3;
  c.permit_minutes = 5;
  c.permit_cooldown_minutes = 60;
  c.emergency_minutes = 15;
  c.emergency_penalty = 1;
  c.habit_penalty = true;
  c.free_days = 96;
  return c;
}

// The keys stand in the writer's order and without spaces, because the text is compared whole.
// web_allowlist is last, which lets tests add further keys behind it.
constexpr std::string_view kMinimalText =
    R"({"schedule":{"wake":{"minutes":390},"bedtime":{"minutes":1350}},"permits_per_day":3,)"
    R"("permit_minutes":5,"permit_cooldown_minutes":60,"emergency_minutes":15,)"
    R"("emergency_penalty":1,"habit_penalty":true,"goals":[],"free_days":96,)"
    R"("essential_apps":[],"focus_apps":[],"web_allowlist":[]})";

// Every variant of every enum of the configuration, and every optional part.
Config full_config() {
  Config c = minimal_config();
  // The first title holds quotes and a newline and the second a two-byte UTF-8 character, so a
  // round trip covers escaping as well as plain bytes. The ten methods are split five and five
  // over the goals. The second goal leaves its last two lists empty, so both the written and the
  // omitted form occur.
  c.goals = {
      Goal{"read",
           "Read \"20\" pages\n",
           GoalKind::kKey,
           600,
           10,
           {GoalMethod::kFocusSession, GoalMethod::kQrAnchor, GoalMethod::kHealth,
            GoalMethod::kHonorDeclaration, GoalMethod::kWitness},
           127,
           {"windows:exe:Signer|app.exe"},
           {"example.org"}},
      Goal{"gym",
           "Gym \xc3\xa9",
           GoalKind::kHabit,
           0,
           1,
           {GoalMethod::kFoodPhoto, GoalMethod::kReadingPresence, GoalMethod::kPageOcr,
            GoalMethod::kSummary, GoalMethod::kPoseReps},
           31,
           {},
           {}},
  };
  c.essential_apps = {"windows:pfn:Family_1"};
  c.focus_apps = {"windows:exe:A|b.exe"};
  c.web_allowlist = {"a.org", "b.org"};
  // A nonzero bonus and a filled auth bring out the two keys that the minimal text leaves out.
  c.weekly_bonus_permits = 2;
  c.auth = AuthPolicy{
      {AuthFactor::kPin, AuthFactor::kPassword, AuthFactor::kPattern, AuthFactor::kBiometric},
      true};
  return c;
}

std::string text_of(const Config& c) {
  std::string out;
  write_config_json(c, out);
  return out;
}

// `kMinimalText` with one key's value replaced by `value`, or the key removed.
std::string with_key(std::string_view key, std::string_view value) {
  std::string text(kMinimalText);
  std::string needle = "\"" + std::string(key) + "\":";
  // The key has to be one that kMinimalText holds; its first occurrence is the one edited.
  size_t start = text.find(needle);
  size_t end = start + needle.size();
  // The value's end is found by counting open brackets, so a comma inside a nested value does not
  // end it. For schedule, the comma between wake and bedtime is passed at depth 1 and the one
  // before permits_per_day, at depth 0, stops the scan. Quotes are not tracked, so brackets or
  // commas within strings would count too; kMinimalText has none.
  int depth = 0;
  for (; end < text.size(); ++end) {
    char c = text[end];
    if (c == '{' || c == '[')
      ++depth;
    if (c == '}' || c == ']') {
      // At depth 0 a closing bracket belongs to the enclosing object, which is how the value of
      // the last key ends.
      if (depth == 0)
        break;
      --depth;
    }
    if (c == ',' && depth == 0)
      break;
  }
  // An empty value asks for removal. The comma behind the entry goes with it, so without free_days
  // the goals entry is followed directly by essential_apps.
  if (value.empty()) {
    bool comma_after = text[end] == ',';
    return text.erase(start, end - start + (comma_after ? 1 : 0));
  }
  // The value is spliced in as it stands, so it may carry more keys: `[],"auth":{}` given for
  // web_allowlist also puts an auth object behind it.
  return text.replace(start + needle.size(), end - start - needle.size(), value);
}

TEST(ConfigWriter, LeavesOutDefaultedKeys) {
  EXPECT_EQ(text_of(minimal_config()), kMinimalText);

  // Cutting the final brace off kMinimalText gives a prefix for the expected extra keys. One
  // member that differs from its default is enough for auth to be written, and then both of its
  // keys appear, even an empty local list.
  Config c = minimal_config();
  c.auth.contact_required = true;
  EXPECT_EQ(text_of(c), std::string(kMinimalText.substr(0, kMinimalText.size() - 1)) +
                            R"(,"auth":{"local":[],"contact_required":true}})");

  c = minimal_config();
  c.weekly_bonus_permits = 4;
  c.auth.local = {AuthFactor::kPin};
  EXPECT_EQ(text_of(c), std::string(kMinimalText.substr(0, kMinimalText.size() - 1)) +
                            R"(,"weekly_bonus_permits":4,"auth":{"local":["pin"],)"
                            R"("contact_required":false}})");
}

TEST(ConfigWriter, WritesGoalsWithTheirOmissions) {
  Config c = minimal_config();
  // The first goal has both of its last lists empty, so its object ends at weekdays; the second
  // fills one of them and gains only sites. An empty methods list is still written.
  c.goals = {Goal{"g", "T", GoalKind::kHabit, 30, 1, {}, 127, {}, {}},
             Goal{"h", "U", GoalKind::kKey, 0, 2, {GoalMethod::kSummary}, 1, {}, {"s.org"}}};
  std::string text = text_of(c);
  EXPECT_NE(text.find(R"("goals":[{"id":"g","title":"T","kind":"habit","target_minutes":30,)"
                      R"("target_count":1,"methods":[],"weekdays":127},{"id":"h","title":"U",)"
                      R"("kind":"key","target_minutes":0,"target_count":2,"methods":["summary"],)"
                      R"("weekdays":1,"sites":["s.org"]}],)"),
            std::string::npos)
      << text;
}

TEST(ConfigReader, RoundTripsEveryVariant) {
  for (const Config& c : {minimal_config(), full_config()}) {
    std::string text = text_of(c);
    auto value = json::parse(text);
    ASSERT_TRUE(value) << value.error().text();
    auto back = read_config_json(*value);
    ASSERT_TRUE(back) << back.error().text();
    // Equal values show that no field was lost on the way, and equal texts show that a second
    // writing settles on the same bytes, which the hash relies on.
    EXPECT_EQ(*back, c);
    EXPECT_EQ(text_of(*back), text);
  }
}

TEST(ConfigReader, AppliesRequirementsDefaultsAndRanges) {
  const std::string ok = "ok " + std::string(kMinimalText);
  struct Case {
    std::string text;
    std::string expected;
  };
  // Ranges follow the integer type alone: 256 does not fit u8 and 70000 does not fit u16, but a
  // wake of 2000 minutes reads. Structs may also come as arrays in field order, with trailing
  // defaulted fields left off: a goal of seven elements reads, one of six is refused with the full
  // count of nine. Unknown keys are skipped, while a repeated known key is refused.
  const std::vector<Case> cases = {
      {with_key("free_days", ""), "missing field `free_days`"},
      {with_key("goals", "null"), "invalid type: null, expected a sequence"},
      {R"({"goals":[]})", "missing field `schedule`"},
      {with_key("web_allowlist", R"([],"auth":{})"), "missing field `local`"},
      {with_key("web_allowlist", R"([],"auth":{"local":[]})"), "missing field `contact_required`"},
      {with_key("web_allowlist", R"([],"auth":{"local":[],"contact_required":false},)"
                                 R"("weekly_bonus_permits":0)"),
       ok},
      {with_key("web_allowlist", R"([],"auth":{"local":["PIN"],"contact_required":false})"),
       "unknown variant `PIN`, expected one of `pin`, `password`, `pattern`, `biometric`"},
      {with_key("permits_per_day", "256"), "invalid value: integer `256`, expected u8"},
      {with_key("free_days", "300"), "invalid value: integer `300`, expected u8"},
      {with_key("permit_minutes", "70000"), "invalid value: integer `70000`, expected u16"},
      {with_key("permit_minutes", "-1"), "invalid value: integer `-1`, expected u16"},
      {with_key("permit_minutes", "5.0"), "invalid type: floating point `5.0`, expected u16"},
      {with_key("habit_penalty", "1"), "invalid type: integer `1`, expected a boolean"},
      {with_key("schedule", R"({"wake":{"minutes":2000},"bedtime":{"minutes":1350}})"),
       "ok " + with_key("schedule", R"({"wake":{"minutes":2000},"bedtime":{"minutes":1350}})")},
      {with_key("schedule", R"({"wake":390,"bedtime":{"minutes":1350}})"),
       "invalid type: integer `390`, expected struct TimeOfDay"},
      {with_key("schedule", R"([[390],[1350]])"), ok},
      {with_key("goals", R"([{"id":"g","title":"t","kind":"Key","target_minutes":1,)"
                         R"("target_count":1,"methods":[],"weekdays":1}])"),
       "unknown variant `Key`, expected `key` or `habit`"},
      {with_key("goals", R"([{"id":"g","title":"t","kind":"key","target_minutes":1,)"
                         R"("target_count":1,"methods":["walk"],"weekdays":1}])"),
       "unknown variant `walk`, expected one of `focus_session`, `qr_anchor`, `health`, "
       "`honor_declaration`, `witness`, `food_photo`, `reading_presence`, `page_ocr`, "
       "`summary`, `pose_reps`"},
      {with_key("goals", R"([["g","t","key",1,1,[],1]])"),
       "ok " + with_key("goals", R"([{"id":"g","title":"t","kind":"key","target_minutes":1,)"
                                 R"("target_count":1,"methods":[],"weekdays":1}])")},
      {with_key("goals", R"([["g","t","key",1,1,[]]])"),
       "invalid length 6, expected struct Goal with 9 elements"},
      {with_key("web_allowlist", R"([],"extra":{"deep":[1,2]})"), ok},
      {with_key("focus_apps", R"([],"focus_apps":[])"), "duplicate field `focus_apps`"},
      {"[]", "invalid length 0, expected struct Config with 14 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct Config"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(value_outcome<Config>(c.text), c.expected) << c.text;
}

// A literal digest also fails on a format change that reader and writer share, which a round trip
// would let through.
TEST(ConfigHash, DigestsTheWrittenText) {
  // sha256 of kMinimalText, as every device must compute it.
  EXPECT_EQ(config_hash(minimal_config()),
            "692ff33c1f0124770e1ca9b0f7aec1b9af6a6d996dd4ef88af20870eb57debe1");
  Config c = full_config();
  std::string before = config_hash(c);
  EXPECT_EQ(config_hash(c), before);
  // Only the end of one nested title goes away here, and the digest must still change.
  c.goals[1].title = "Gym";
  EXPECT_NE(config_hash(c), before);
}

TEST(GoalMethodNames, AreExactAndCaseSensitive) {
  auto method = goal_method_from_str("pose_reps");
  ASSERT_TRUE(method);
  EXPECT_EQ(*method, GoalMethod::kPoseReps);
  EXPECT_EQ(goal_method_name(GoalMethod::kFocusSession), "focus_session");
  EXPECT_FALSE(goal_method_from_str("Pose_reps"));
}

TEST(MemberWriters, WriteTheSharedForms) {
  std::string out;
  json::ObjectWriter object(out);
  json_field_goal_kind(object, GoalKind::kHabit);
  json_field_auth_factors(object, "local", {AuthFactor::kPattern});
  json_field_goals(object, {});
  // The key is written without a value, so the next call has to append one to the same string
  // before close adds the brace.
  object.key("method");
  json_write_goal_method(out, GoalMethod::kHonorDeclaration);
  object.close();
  EXPECT_EQ(out, R"({"kind":"habit","local":["pattern"],"goals":[],"method":"honor_declaration"})");
}

}  // namespace
}  // namespace tarnwick_core
