// Who belongs to a profile, what a trusted contact is alerted to, and what a
// minor asks a guardian for.
//
// `Member` lists travel in the `members_changed` event and the `members`
// reply; `ContactAlert` only in the `for_contact` event; `RequestKind` in the
// `request` event, the `family_request` command and the `pending_requests`
// reply; `Change` only inside a `config_change` request. The agent and the
// app read and write the same JSON forms. Records are plain values: copies
// are deep. The variant records have no member initializers (so that they
// stay usable inside std::variant); value-initialize them:
// `ContactAlert::DailySummary{}`.

#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/records/config.h"
#include "core/json/json.h"

namespace tarnwick_core {

enum class Role : uint8_t { kOwner, kGuardian, kMinor, kTrustedContact };

// One device of the profile. `device_id` is the device's Ed25519 public key
// as 64 lowercase hex digits (the `author` of its events); `node_id` is its
// peer endpoint id (may be empty); `time_source` marks a device that serves
// signed time.
struct Member {
  std::string device_id;
  std::string age_recipient;
  std::string label;
  Role role = Role::kOwner;
  std::string node_id;       // left out of the text when empty
  bool time_source = false;  // left out of the text when false
  bool operator==(const Member&) const = default;
};

// What a tampering was.
enum class TamperKind : uint8_t {
  kPermissionRevoked,
  kServiceStopped,
  kClockChanged,
  kUninstallAttempt,
  kSafeMode,
  kDeviceSilent,
};

// Which app list of the configuration an app change touches.
enum class AppList : uint8_t { kEssential, kFocus };

// An alert meant for a trusted contact; tagged by "alert".
struct ContactAlert {
  struct Tamper {
    TamperKind what;
    bool operator==(const Tamper&) const = default;
  };
  struct Emergency {
    bool operator==(const Emergency&) const = default;
  };
  // Goals completed out of the day's total.
  struct DailySummary {
    uint8_t completed;
    uint8_t total;
    bool operator==(const DailySummary&) const = default;
  };
  struct CodeGrant {
    bool operator==(const CodeGrant&) const = default;
  };
  struct LocalReset {
    bool operator==(const LocalReset&) const = default;
  };
  struct ExitScheduled {
    bool operator==(const ExitScheduled&) const = default;
  };

  std::variant<Tamper, Emergency, DailySummary, CodeGrant, LocalReset, ExitScheduled> value;
  bool operator==(const ContactAlert&) const = default;
};

// One difference of a requested configuration change; tagged by "change".
// `from` is the value before the change, `to` the value after it, `on` the
// new value of a flag; the widths are those of the configuration's field.
struct Change {
  // The variants are instances of a few shapes; `kIndex` is the variant's
  // place in `value` and names it.
  template <class T, int kIndex>
  struct FromTo {
    T from;
    T to;
    bool operator==(const FromTo&) const = default;
  };
  template <int kIndex>
  struct Flag {
    bool on;
    bool operator==(const Flag&) const = default;
  };
  template <int kIndex>
  struct GoalTitle {
    std::string title;
    bool operator==(const GoalTitle&) const = default;
  };
  template <int kIndex>
  struct App {
    AppList list;
    std::string app;
    bool operator==(const App&) const = default;
  };
  template <int kIndex>
  struct Site {
    std::string domain;
    bool operator==(const Site&) const = default;
  };

  using Permits = FromTo<uint8_t, 0>;
  using PermitMinutes = FromTo<uint16_t, 1>;
  using Cooldown = FromTo<uint16_t, 2>;
  using EmergencyMinutes = FromTo<uint16_t, 3>;
  using EmergencyPenalty = FromTo<uint8_t, 4>;
  using HabitPenalty = Flag<5>;
  using Bedtime = FromTo<TimeOfDay, 6>;
  using Wake = FromTo<TimeOfDay, 7>;
  using GoalAdded = GoalTitle<8>;
  using GoalRemoved = GoalTitle<9>;
  using GoalChanged = GoalTitle<10>;
  using FreeDays = FromTo<uint8_t, 11>;
  using AppAdded = App<12>;
  using AppRemoved = App<13>;
  using SiteAdded = Site<14>;
  using SiteRemoved = Site<15>;
  using WeeklyBonus = FromTo<uint8_t, 16>;
  using LocalMethods = FromTo<std::vector<AuthFactor>, 17>;
  using ContactRequired = Flag<18>;

  std::variant<Permits, PermitMinutes, Cooldown, EmergencyMinutes, EmergencyPenalty, HabitPenalty,
               Bedtime, Wake, GoalAdded, GoalRemoved, GoalChanged, FreeDays, AppAdded, AppRemoved,
               SiteAdded, SiteRemoved, WeeklyBonus, LocalMethods, ContactRequired>
      value;
  bool operator==(const Change&) const = default;
};

// What a minor asks for; tagged by "what". The record carries any value of
// the widths; the ranges a command accepts are the command's.
struct RequestKind {
  struct ExtraPermit {
    uint16_t minutes;
    bool operator==(const ExtraPermit&) const = default;
  };
  struct AddSite {
    std::string domain;
    bool operator==(const AddSite&) const = default;
  };
  struct LaterBedtime {
    uint16_t minutes;
    bool operator==(const LaterBedtime&) const = default;
  };
  struct RestDay {
    bool operator==(const RestDay&) const = default;
  };
  // The differences, and the `config_hash` of the configuration they describe.
  struct ConfigChange {
    std::vector<Change> changes;
    std::string config_hash;
    bool operator==(const ConfigChange&) const = default;
  };

  std::variant<ExtraPermit, AddSite, LaterBedtime, RestDay, ConfigChange> value;
  bool operator==(const RequestKind&) const = default;
};

// Readers of buffered values.
json::Result<std::vector<Member>> read_member_list_json(const json::Value& value);
json::Result<Role> read_role_json(const json::Value& value);
json::Result<ContactAlert> read_contact_alert_json(const json::Value& value);
json::Result<RequestKind> read_request_kind_json(const json::Value& value);
json::Result<std::vector<Change>> read_change_list_json(const json::Value& value);
json::Result<Change> read_change_json(const json::Value& value);
json::Result<AppList> read_app_list_json(const json::Value& value);

// Member writers shared by the records and replies that carry these parts:
// "members":[...], "what":{...} and "list":"essential".
void json_field_members(json::ObjectWriter& object, const std::vector<Member>& members);
void json_field_request_kind(json::ObjectWriter& object, const RequestKind& what);
void json_field_app_list(json::ObjectWriter& object, AppList list);

}  // namespace tarnwick_core

namespace tarnwick_core::json {

template <>
struct Describe<Role> {
  static constexpr std::array<std::string_view, 4> names{"owner", "guardian", "minor",
                                                         "trusted_contact"};
};

template <>
struct Describe<Member> {
  static constexpr std::string_view name = "Member";
  static constexpr auto fields = std::tuple{
      required("device_id", &Member::device_id), required("age_recipient", &Member::age_recipient),
      required("label", &Member::label),         required("role", &Member::role),
      defaulted("node_id", &Member::node_id),    defaulted("time_source", &Member::time_source)};
};

template <>
struct Describe<TamperKind> {
  static constexpr std::array<std::string_view, 6> names{"permission_revoked", "service_stopped",
                                                         "clock_changed",      "uninstall_attempt",
                                                         "safe_mode",          "device_silent"};
};

template <>
struct Describe<AppList> {
  static constexpr std::array<std::string_view, 2> names{"essential", "focus"};
};

template <>
struct Describe<ContactAlert> {
  static constexpr std::string_view name = "ContactAlert";
  static constexpr std::string_view tag_key = "alert";
};
template <>
struct Describe<ContactAlert::Tamper> {
  static constexpr std::string_view name = "ContactAlert::Tamper";
  static constexpr std::string_view tag = "tamper";
  static constexpr auto fields = std::tuple{required("what", &ContactAlert::Tamper::what)};
};
template <>
struct Describe<ContactAlert::Emergency> {
  static constexpr std::string_view name = "ContactAlert::Emergency";
  static constexpr std::string_view tag = "emergency";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<ContactAlert::DailySummary> {
  static constexpr std::string_view name = "ContactAlert::DailySummary";
  static constexpr std::string_view tag = "daily_summary";
  static constexpr auto fields =
      std::tuple{required("completed", &ContactAlert::DailySummary::completed),
                 required("total", &ContactAlert::DailySummary::total)};
};
template <>
struct Describe<ContactAlert::CodeGrant> {
  static constexpr std::string_view name = "ContactAlert::CodeGrant";
  static constexpr std::string_view tag = "code_grant";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<ContactAlert::LocalReset> {
  static constexpr std::string_view name = "ContactAlert::LocalReset";
  static constexpr std::string_view tag = "local_reset";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<ContactAlert::ExitScheduled> {
  static constexpr std::string_view name = "ContactAlert::ExitScheduled";
  static constexpr std::string_view tag = "exit_scheduled";
  static constexpr auto fields = std::tuple{};
};

// The names and tags of `Change`'s variants, by variant index.
inline constexpr std::array<std::string_view, 19> kChangeNames{
    "Change::Permits",          "Change::PermitMinutes",
    "Change::Cooldown",         "Change::EmergencyMinutes",
    "Change::EmergencyPenalty", "Change::HabitPenalty",
    "Change::Bedtime",          "Change::Wake",
    "Change::GoalAdded",        "Change::GoalRemoved",
    "Change::GoalChanged",      "Change::FreeDays",
    "Change::AppAdded",         "Change::AppRemoved",
    "Change::SiteAdded",        "Change::SiteRemoved",
    "Change::WeeklyBonus",      "Change::LocalMethods",
    "Change::ContactRequired"};
inline constexpr std::array<std::string_view, 19> kChangeTags{
    "permits",       "permit_minutes", "cooldown",      "emergency_minutes", "emergency_penalty",
    "habit_penalty", "bedtime",        "wake",          "goal_added",        "goal_removed",
    "goal_changed",  "free_days",      "app_added",     "app_removed",       "site_added",
    "site_removed",  "weekly_bonus",   "local_methods", "contact_required"};

template <>
struct Describe<Change> {
  static constexpr std::string_view name = "Change";
  static constexpr std::string_view tag_key = "change";
};
template <class T, int kIndex>
struct Describe<Change::FromTo<T, kIndex>> {
  static constexpr std::string_view name = kChangeNames[kIndex];
  static constexpr std::string_view tag = kChangeTags[kIndex];
  static constexpr auto fields = std::tuple{required("from", &Change::FromTo<T, kIndex>::from),
                                            required("to", &Change::FromTo<T, kIndex>::to)};
};
template <int kIndex>
struct Describe<Change::Flag<kIndex>> {
  static constexpr std::string_view name = kChangeNames[kIndex];
  static constexpr std::string_view tag = kChangeTags[kIndex];
  static constexpr auto fields = std::tuple{required("on", &Change::Flag<kIndex>::on)};
};
template <int kIndex>
struct Describe<Change::GoalTitle<kIndex>> {
  static constexpr std::string_view name = kChangeNames[kIndex];
  static constexpr std::string_view tag = kChangeTags[kIndex];
  static constexpr auto fields = std::tuple{required("title", &Change::GoalTitle<kIndex>::title)};
};
template <int kIndex>
struct Describe<Change::App<kIndex>> {
  static constexpr std::string_view name = kChangeNames[kIndex];
  static constexpr std::string_view tag = kChangeTags[kIndex];
  static constexpr auto fields = std::tuple{required("list", &Change::App<kIndex>::list),
                                            required("app", &Change::App<kIndex>::app)};
};
template <int kIndex>
struct Describe<Change::Site<kIndex>> {
  static constexpr std::string_view name = kChangeNames[kIndex];
  static constexpr std::string_view tag = kChangeTags[kIndex];
  static constexpr auto fields = std::tuple{required("domain", &Change::Site<kIndex>::domain)};
};

template <>
struct Describe<RequestKind> {
  static constexpr std::string_view name = "RequestKind";
  static constexpr std::string_view tag_key = "what";
};
template <>
struct Describe<RequestKind::ExtraPermit> {
  static constexpr std::string_view name = "RequestKind::ExtraPermit";
  static constexpr std::string_view tag = "extra_permit";
  static constexpr auto fields =
      std::tuple{required("minutes", &RequestKind::ExtraPermit::minutes)};
};
template <>
struct Describe<RequestKind::AddSite> {
  static constexpr std::string_view name = "RequestKind::AddSite";
  static constexpr std::string_view tag = "add_site";
  static constexpr auto fields = std::tuple{required("domain", &RequestKind::AddSite::domain)};
};
template <>
struct Describe<RequestKind::LaterBedtime> {
  static constexpr std::string_view name = "RequestKind::LaterBedtime";
  static constexpr std::string_view tag = "later_bedtime";
  static constexpr auto fields =
      std::tuple{required("minutes", &RequestKind::LaterBedtime::minutes)};
};
template <>
struct Describe<RequestKind::RestDay> {
  static constexpr std::string_view name = "RequestKind::RestDay";
  static constexpr std::string_view tag = "rest_day";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<RequestKind::ConfigChange> {
  static constexpr std::string_view name = "RequestKind::ConfigChange";
  static constexpr std::string_view tag = "config_change";
  static constexpr auto fields =
      std::tuple{required("changes", &RequestKind::ConfigChange::changes),
                 required("config_hash", &RequestKind::ConfigChange::config_hash)};
};

}  // namespace tarnwick_core::json
