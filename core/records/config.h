// The configuration document: the user's rules as one record, and its parts.
//
// A `Config` travels inside the `config_changed` event, the `set_config` and
// `create_profile` requests and the `config` reply; a goal list travels alone
// in the `day_planned` event, the `plan_day` request and the `goals` reply.
// All of them use the JSON forms described here. Records are plain values:
// copies are deep.

#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/json.h"

namespace tarnwick_core {

// Minutes after local midnight (not checked to be below 1,440). Always an
// object {"minutes":n}, never a bare number.
struct TimeOfDay {
  uint16_t minutes = 0;
  bool operator==(const TimeOfDay&) const = default;
};

// When each day begins (`wake`) and when its sleep window begins (`bedtime`).
struct Schedule {
  TimeOfDay wake;
  TimeOfDay bedtime;
  bool operator==(const Schedule&) const = default;
};

// A local unlocking factor.
enum class AuthFactor : uint8_t { kPin, kPassword, kPattern, kBiometric };

// The local factors the user has chosen, and whether a laxer configuration
// needs a trusted contact's approval. The default value (no factor, no
// contact) is the one the writer leaves out of a `Config`.
struct AuthPolicy {
  std::vector<AuthFactor> local;
  bool contact_required = false;
  bool operator==(const AuthPolicy&) const = default;
};

// A key goal keeps the day locked until it is done; a habit does not.
enum class GoalKind : uint8_t { kKey, kHabit };

// The ways in which a goal may be completed.
enum class GoalMethod : uint8_t {
  kFocusSession,
  kQrAnchor,
  kHealth,
  kHonorDeclaration,
  kWitness,
  kFoodPhoto,
  kReadingPresence,
  kPageOcr,
  kSummary,
  kPoseReps,
};

// One goal of the plan. `weekdays` is a weekday mask: bit 0 Monday ... bit 6
// Sunday. `apps` and `sites` are usable during a focus session on the goal.
struct Goal {
  std::string id;
  std::string title;
  GoalKind kind = GoalKind::kKey;
  uint16_t target_minutes = 0;
  uint8_t target_count = 0;
  std::vector<GoalMethod> methods;
  uint8_t weekdays = 0;
  std::vector<std::string> apps;
  std::vector<std::string> sites;
  bool operator==(const Goal&) const = default;
};

// The user's rules. App entries are kept exactly as received
// ("windows:exe:<signer>|<file>" or "windows:pfn:<family>").
struct Config {
  Schedule schedule;
  uint8_t permits_per_day = 0;
  uint16_t permit_minutes = 0;
  uint16_t permit_cooldown_minutes = 0;
  uint16_t emergency_minutes = 0;
  uint8_t emergency_penalty = 0;
  bool habit_penalty = false;
  std::vector<Goal> goals;
  uint8_t free_days = 0;  // weekday mask
  std::vector<std::string> essential_apps;
  std::vector<std::string> focus_apps;
  std::vector<std::string> web_allowlist;
  uint8_t weekly_bonus_permits = 0;  // left out of the text when 0
  AuthPolicy auth;                   // left out of the text when empty
  bool operator==(const Config&) const = default;
};

// Appends the compact JSON object of `config`; its bytes are what
// `config_hash` digests.
void write_config_json(const Config& config, std::string& out);
// Reads a `Config` from a buffered value.
json::Result<Config> read_config_json(const json::Value& value);
// The lowercase hex SHA-256 (64 characters) of the text that
// `write_config_json` writes: key order and omitted keys are part of it.
std::string config_hash(const Config& config);

json::Result<Goal> read_goal_json(const json::Value& value);
json::Result<std::vector<Goal>> read_goal_list_json(const json::Value& value);
json::Result<AuthFactor> read_auth_factor_json(const json::Value& value);
json::Result<GoalMethod> read_goal_method_json(const json::Value& value);
// The method of exactly that name (case counts), or the unknown-variant error.
json::Result<GoalMethod> goal_method_from_str(std::string_view name);
// The JSON name of a method ("focus_session", ...).
std::string_view goal_method_name(GoalMethod method);

// Member writers shared by the records and replies that carry these parts.
void json_field_goals(json::ObjectWriter& object, const std::vector<Goal>& goals);
void json_field_goal_kind(json::ObjectWriter& object, GoalKind kind);
void json_field_auth_factors(json::ObjectWriter& object, std::string_view key,
                             const std::vector<AuthFactor>& factors);
void json_write_goal_method(std::string& out, GoalMethod method);

}  // namespace tarnwick_core

namespace tarnwick_core::json {

template <>
struct Describe<TimeOfDay> {
  static constexpr std::string_view name = "TimeOfDay";
  static constexpr auto fields = std::tuple{required("minutes", &TimeOfDay::minutes)};
};

template <>
struct Describe<Schedule> {
  static constexpr std::string_view name = "Schedule";
  static constexpr auto fields =
      std::tuple{required("wake", &Schedule::wake), required("bedtime", &Schedule::bedtime)};
};

template <>
struct Describe<AuthFactor> {
  static constexpr std::array<std::string_view, 4> names{"pin", "password", "pattern", "biometric"};
};

template <>
struct Describe<AuthPolicy> {
  static constexpr std::string_view name = "AuthPolicy";
  static constexpr auto fields =
      std::tuple{required("local", &AuthPolicy::local),
                 required("contact_required", &AuthPolicy::contact_required)};
};

template <>
struct Describe<GoalKind> {
  static constexpr std::array<std::string_view, 2> names{"key", "habit"};
};

template <>
struct Describe<GoalMethod> {
  static constexpr std::array<std::string_view, 10> names{
      "focus_session", "qr_anchor",        "health",   "honor_declaration", "witness",
      "food_photo",    "reading_presence", "page_ocr", "summary",           "pose_reps"};
};

template <>
struct Describe<Goal> {
  static constexpr std::string_view name = "Goal";
  static constexpr auto fields = std::tuple{
      required("id", &Goal::id),
      required("title", &Goal::title),
      required("kind", &Goal::kind),
      required("target_minutes", &Goal::target_minutes),
      required("target_count", &Goal::target_count),
      required("methods", &Goal::methods),
      required("weekdays", &Goal::weekdays),
      defaulted("apps", &Goal::apps),
      defaulted("sites", &Goal::sites),
  };
};

template <>
struct Describe<Config> {
  static constexpr std::string_view name = "Config";
  static constexpr auto fields = std::tuple{
      required("schedule", &Config::schedule),
      required("permits_per_day", &Config::permits_per_day),
      required("permit_minutes", &Config::permit_minutes),
      required("permit_cooldown_minutes", &Config::permit_cooldown_minutes),
      required("emergency_minutes", &Config::emergency_minutes),
      required("emergency_penalty", &Config::emergency_penalty),
      required("habit_penalty", &Config::habit_penalty),
      required("goals", &Config::goals),
      required("free_days", &Config::free_days),
      required("essential_apps", &Config::essential_apps),
      required("focus_apps", &Config::focus_apps),
      required("web_allowlist", &Config::web_allowlist),
      defaulted("weekly_bonus_permits", &Config::weekly_bonus_permits),
      defaulted("auth", &Config::auth),
  };
};

}  // namespace tarnwick_core::json
