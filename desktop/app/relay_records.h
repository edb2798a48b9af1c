// The agent's request and reply records as the app reads and writes them on
// the agent's socket, described once for the core's JSON reader and writer.
//
// A request is tagged by "cmd" and carries the command's fields in their
// order; a reply is tagged by "type". The records nested in replies (the
// day's status, devices, requests, alerts, the unlock state) are read with
// the same rules: keys by exact name in any order, unknown keys skipped, a
// key given twice refused, integers within their widths.

#ifndef TARNWICK_APP_RELAY_RECORDS_H_
#define TARNWICK_APP_RELAY_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/records/config.h"
#include "core/records/events.h"
#include "core/json/json.h"
#include "core/records/members.h"

namespace tarnwick_app {

using tarnwick_core::AuthFactor;
using tarnwick_core::Config;
using tarnwick_core::Goal;
using tarnwick_core::GoalKind;
using tarnwick_core::GoalMethod;
using tarnwick_core::Member;
using tarnwick_core::OfflineAsk;
using tarnwick_core::RequestKind;
using tarnwick_core::Role;
using tarnwick_core::TamperKind;

// A command without fields; `kIndex` is its place in the request and names it.
template <int kIndex>
struct BareCommand {
  bool operator==(const BareCommand&) const = default;
};

// A request to the agent; tagged by "cmd".
struct Request {
  using Status = BareCommand<0>;
  using ActiveConfig = BareCommand<1>;
  using TodayGoals = BareCommand<2>;
  using Members = BareCommand<3>;
  using DevicesSeen = BareCommand<4>;
  struct CreateProfile {
    std::string label;
    Config config;
    bool operator==(const CreateProfile&) const = default;
  };
  // check_secret, set_secret and authorize_local.
  template <int kIndex>
  struct Secret {
    AuthFactor factor;
    std::string secret;
    bool operator==(const Secret&) const = default;
  };
  using CheckSecret = Secret<6>;
  using SetSecret = Secret<7>;
  struct SetConfig {
    Config config;
    bool operator==(const SetConfig&) const = default;
  };
  struct PlanDay {
    std::vector<Goal> goals;
    bool operator==(const PlanDay&) const = default;
  };
  using StartPass = BareCommand<10>;
  struct StartFocus {
    std::string goal_id;
    bool operator==(const StartFocus&) const = default;
  };
  using EndFocus = BareCommand<12>;
  struct CompleteGoal {
    std::string goal_id;
    GoalMethod method;
    uint8_t score;
    uint16_t minutes;
    bool operator==(const CompleteGoal&) const = default;
  };
  using Emergency = BareCommand<14>;
  using PairingOffer = BareCommand<15>;
  using PairingPoll = BareCommand<16>;
  using PairingConfirm = BareCommand<17>;
  using PairingCancel = BareCommand<18>;
  struct PairingJoin {
    std::string qr;
    std::string label;
    bool operator==(const PairingJoin&) const = default;
  };
  using MyRole = BareCommand<20>;
  struct FamilyRequest {
    RequestKind what;
    bool operator==(const FamilyRequest&) const = default;
  };
  using PendingRequests = BareCommand<22>;
  using FamilyAlerts = BareCommand<23>;
  using AuthStateOf = BareCommand<24>;
  using AuthorizeLocal = Secret<25>;
  using LockSettings = BareCommand<26>;
  struct DiagnosticReport {
    std::vector<std::string> platform;
    bool operator==(const DiagnosticReport&) const = default;
  };
  using EraseAll = BareCommand<28>;

  std::variant<Status, ActiveConfig, TodayGoals, Members, DevicesSeen, CreateProfile, CheckSecret,
               SetSecret, SetConfig, PlanDay, StartPass, StartFocus, EndFocus, CompleteGoal,
               Emergency, PairingOffer, PairingPoll, PairingConfirm, PairingCancel, PairingJoin,
               MyRole, FamilyRequest, PendingRequests, FamilyAlerts, AuthStateOf, AuthorizeLocal,
               LockSettings, DiagnosticReport, EraseAll>
      value;
  bool operator==(const Request&) const = default;
};

// The state of the day; tagged by "state".
struct DayState {
  template <int kIndex>
  struct Bare {
    bool operator==(const Bare&) const = default;
  };
  template <int kIndex>
  struct Until {
    int64_t until_ms;
    bool operator==(const Until&) const = default;
  };
  using Sleep = Bare<0>;
  using Locked = Bare<1>;
  using Pass = Until<2>;
  struct Focus {
    std::string goal_id;
    std::vector<std::string> apps;
    std::vector<std::string> sites;
    bool operator==(const Focus&) const = default;
  };
  using Free = Bare<4>;
  using Emergency = Until<5>;

  std::variant<Sleep, Locked, Pass, Focus, Free, Emergency> value;
  bool operator==(const DayState&) const = default;
};

// One goal of the day with its progress.
struct GoalProgress {
  std::string goal_id;
  std::string title;
  GoalKind kind;
  uint8_t done_count;
  uint8_t target_count;
  uint16_t focus_minutes;
  uint16_t target_minutes;
  bool completed;
  bool operator==(const GoalProgress&) const = default;
};

// The day at one moment.
struct Status {
  DayState state;
  uint8_t permits_left;
  int64_t day_start_ms;
  int64_t next_wake_ms;
  std::optional<int64_t> sleep_at_ms;
  bool free_day;
  bool needs_plan;
  std::vector<GoalProgress> goals;
  bool operator==(const Status&) const = default;
};

// The agent's status record; `core` is absent while the device belongs to
// no profile.
struct AgentStatus {
  std::optional<Status> core;
  std::optional<std::string> blocked_app;
  std::optional<int64_t> blocked_at_ms;
  std::optional<int64_t> grace_until_ms;
  std::optional<int64_t> synced_at_ms;
  bool operator==(const AgentStatus&) const = default;
};

struct DeviceSeen {
  std::string device_id;
  std::string label;
  int64_t last_seen_ms;
  int64_t longest_gap_ms;
  bool is_me;
  bool operator==(const DeviceSeen&) const = default;
};

struct PendingRequest {
  std::string request_id;
  RequestKind what;
  int64_t at_ms;
  bool operator==(const PendingRequest&) const = default;
};

// An alert about a minor's device; tagged by "alert".
struct FamilyAlert {
  struct Tamper {
    TamperKind what;
    bool operator==(const Tamper&) const = default;
  };
  struct Emergency {
    bool operator==(const Emergency&) const = default;
  };
  struct BlockedSites {
    uint16_t count;
    bool operator==(const BlockedSites&) const = default;
  };
  struct Granted {
    OfflineAsk what;
    bool operator==(const Granted&) const = default;
  };
  std::variant<Tamper, Emergency, BlockedSites, Granted> value;
  bool operator==(const FamilyAlert&) const = default;
};

struct FamilyAlertView {
  int64_t at_ms;
  FamilyAlert alert;
  std::string device_label;
  bool operator==(const FamilyAlertView&) const = default;
};

// The local unlock state.
struct AuthState {
  std::vector<AuthFactor> methods;
  std::vector<AuthFactor> usable;
  std::vector<AuthFactor> guardian_methods;
  int64_t locked_until_ms;
  std::optional<int64_t> reset_at_ms;
  bool has_recovery_code;
  bool contact_required;
  uint32_t contacts;
  bool unlocked;
  bool operator==(const AuthState&) const = default;
};

// The agent's reply; tagged by "type".
struct Response {
  // A reply kind that carries one value under one key; `kIndex` is its place
  // in the reply and names both.
  template <class T, int kIndex>
  struct Carrying {
    T value;
    bool operator==(const Carrying&) const = default;
  };
  using StatusReply = Carrying<AgentStatus, 0>;
  using ConfigReply = Carrying<std::optional<Config>, 1>;
  using GoalsReply = Carrying<std::vector<Goal>, 2>;
  using MembersReply = Carrying<std::vector<Member>, 3>;
  using DevicesReply = Carrying<std::vector<DeviceSeen>, 4>;
  using RoleReply = Carrying<std::optional<Role>, 5>;
  using RequestsReply = Carrying<std::vector<PendingRequest>, 6>;
  using AlertsReply = Carrying<std::vector<FamilyAlertView>, 7>;
  using AuthReply = Carrying<AuthState, 8>;
  using EffectiveReply = Carrying<int64_t, 9>;
  using TextReply = Carrying<std::string, 10>;
  using MaybeTextReply = Carrying<std::optional<std::string>, 11>;
  struct OkReply {
    bool operator==(const OkReply&) const = default;
  };
  struct ErrorReply {
    std::string code;
    std::string message;
    uint16_t cooldown_minutes;
    bool operator==(const ErrorReply&) const = default;
  };

  std::variant<StatusReply, ConfigReply, GoalsReply, MembersReply, DevicesReply, RoleReply,
               RequestsReply, AlertsReply, AuthReply, EffectiveReply, TextReply, MaybeTextReply,
               OkReply, ErrorReply>
      value;
  bool operator==(const Response&) const = default;
};

// A reply read for its kind alone: the text's form and the tag are checked,
// every other member is passed over.
template <int kIndex>
struct ReplyKind {
  bool operator==(const ReplyKind&) const = default;
};
struct ResponseKind {
  std::variant<ReplyKind<0>, ReplyKind<1>, ReplyKind<2>, ReplyKind<3>, ReplyKind<4>, ReplyKind<5>,
               ReplyKind<6>, ReplyKind<7>, ReplyKind<8>, ReplyKind<9>, ReplyKind<10>, ReplyKind<11>,
               ReplyKind<12>, ReplyKind<13>>
      value;
};

}  // namespace tarnwick_app

namespace tarnwick_core::json {

namespace app = ::tarnwick_app;

template <>
struct Describe<app::Request> {
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view tag_key = "cmd";
};

// The commands without fields, by their place in the request.
template <int kIndex>
struct Describe<app::BareCommand<kIndex>> {
  static constexpr std::array<std::string_view, 29> kNames{
      "status",          "active_config",  "today_goals",       "members",        "devices_seen",
      "create_profile",  "check_secret",   "set_secret",        "set_config",     "plan_day",
      "start_pass",      "start_focus",    "end_focus",         "complete_goal",  "emergency",
      "pairing_offer",   "pairing_poll",   "pairing_confirm",   "pairing_cancel", "pairing_join",
      "my_role",         "family_request", "pending_requests",  "family_alerts",  "auth_state",
      "authorize_local", "lock_settings",  "diagnostic_report", "erase_all"};
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view tag = kNames[kIndex];
  static constexpr auto fields = std::tuple{};
};

template <int kIndex>
struct Describe<app::Request::Secret<kIndex>> {
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view tag = Describe<app::BareCommand<kIndex>>::tag;
  static constexpr auto fields =
      std::tuple{required("factor", &app::Request::Secret<kIndex>::factor),
                 required("secret", &app::Request::Secret<kIndex>::secret)};
};

template <>
struct Describe<app::Request::CreateProfile> {
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view tag = "create_profile";
  static constexpr auto fields =
      std::tuple{required("label", &app::Request::CreateProfile::label),
                 required("config", &app::Request::CreateProfile::config)};
};

template <>
struct Describe<app::Request::SetConfig> {
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view tag = "set_config";
  static constexpr auto fields = std::tuple{required("config", &app::Request::SetConfig::config)};
};

template <>
struct Describe<app::Request::PlanDay> {
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view tag = "plan_day";
  static constexpr auto fields = std::tuple{required("goals", &app::Request::PlanDay::goals)};
};

template <>
struct Describe<app::Request::StartFocus> {
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view tag = "start_focus";
  static constexpr auto fields =
      std::tuple{required("goal_id", &app::Request::StartFocus::goal_id)};
};

template <>
struct Describe<app::Request::CompleteGoal> {
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view tag = "complete_goal";
  static constexpr auto fields =
      std::tuple{required("goal_id", &app::Request::CompleteGoal::goal_id),
                 required("method", &app::Request::CompleteGoal::method),
                 required("score", &app::Request::CompleteGoal::score),
                 required("minutes", &app::Request::CompleteGoal::minutes)};
};

template <>
struct Describe<app::Request::PairingJoin> {
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view tag = "pairing_join";
  static constexpr auto fields = std::tuple{required("qr", &app::Request::PairingJoin::qr),
                                            required("label", &app::Request::PairingJoin::label)};
};

template <>
struct Describe<app::Request::FamilyRequest> {
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view tag = "family_request";
  static constexpr auto fields = std::tuple{required("what", &app::Request::FamilyRequest::what)};
};

template <>
struct Describe<app::Request::DiagnosticReport> {
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view tag = "diagnostic_report";
  static constexpr auto fields =
      std::tuple{required("platform", &app::Request::DiagnosticReport::platform)};
};

template <>
struct Describe<app::DayState> {
  static constexpr std::string_view name = "DayState";
  static constexpr std::string_view tag_key = "state";
};

template <int kIndex>
struct Describe<app::DayState::Bare<kIndex>> {
  static constexpr std::array<std::string_view, 6> kNames{"sleep", "locked", "pass",
                                                          "focus", "free",   "emergency"};
  static constexpr std::string_view name = "DayState";
  static constexpr std::string_view tag = kNames[kIndex];
  static constexpr auto fields = std::tuple{};
};

template <int kIndex>
struct Describe<app::DayState::Until<kIndex>> {
  static constexpr std::string_view name = "DayState";
  static constexpr std::string_view tag = Describe<app::DayState::Bare<kIndex>>::tag;
  static constexpr auto fields =
      std::tuple{required("until_ms", &app::DayState::Until<kIndex>::until_ms)};
};

template <>
struct Describe<app::DayState::Focus> {
  static constexpr std::string_view name = "DayState";
  static constexpr std::string_view tag = "focus";
  static constexpr auto fields = std::tuple{required("goal_id", &app::DayState::Focus::goal_id),
                                            required("apps", &app::DayState::Focus::apps),
                                            required("sites", &app::DayState::Focus::sites)};
};

template <>
struct Describe<app::GoalProgress> {
  using R = app::GoalProgress;
  static constexpr std::string_view name = "GoalProgress";
  static constexpr auto fields = std::tuple{required("goal_id", &R::goal_id),
                                            required("title", &R::title),
                                            required("kind", &R::kind),
                                            required("done_count", &R::done_count),
                                            required("target_count", &R::target_count),
                                            required("focus_minutes", &R::focus_minutes),
                                            required("target_minutes", &R::target_minutes),
                                            required("completed", &R::completed)};
};

template <>
struct Describe<app::Status> {
  using R = app::Status;
  static constexpr std::string_view name = "Status";
  static constexpr auto fields = std::tuple{required("state", &R::state),
                                            required("permits_left", &R::permits_left),
                                            required("day_start_ms", &R::day_start_ms),
                                            required("next_wake_ms", &R::next_wake_ms),
                                            nullable("sleep_at_ms", &R::sleep_at_ms),
                                            required("free_day", &R::free_day),
                                            required("needs_plan", &R::needs_plan),
                                            required("goals", &R::goals)};
};

template <>
struct Describe<app::AgentStatus> {
  using R = app::AgentStatus;
  static constexpr std::string_view name = "AgentStatus";
  static constexpr auto fields = std::tuple{
      nullable("core", &R::core), nullable("blocked_app", &R::blocked_app),
      nullable("blocked_at_ms", &R::blocked_at_ms), nullable("grace_until_ms", &R::grace_until_ms),
      nullable("synced_at_ms", &R::synced_at_ms)};
};

template <>
struct Describe<app::DeviceSeen> {
  using R = app::DeviceSeen;
  static constexpr std::string_view name = "DeviceSeen";
  static constexpr auto fields =
      std::tuple{required("device_id", &R::device_id), required("label", &R::label),
                 required("last_seen_ms", &R::last_seen_ms),
                 required("longest_gap_ms", &R::longest_gap_ms), required("is_me", &R::is_me)};
};

template <>
struct Describe<app::PendingRequest> {
  using R = app::PendingRequest;
  static constexpr std::string_view name = "PendingRequest";
  static constexpr auto fields =
      std::tuple{required("request_id", &R::request_id), required("what", &R::what),
                 required("at_ms", &R::at_ms)};
};

template <>
struct Describe<app::FamilyAlert> {
  static constexpr std::string_view name = "FamilyAlert";
  static constexpr std::string_view tag_key = "alert";
};

template <>
struct Describe<app::FamilyAlert::Tamper> {
  static constexpr std::string_view name = "FamilyAlert";
  static constexpr std::string_view tag = "tamper";
  static constexpr auto fields = std::tuple{required("what", &app::FamilyAlert::Tamper::what)};
};

template <>
struct Describe<app::FamilyAlert::Emergency> {
  static constexpr std::string_view name = "FamilyAlert";
  static constexpr std::string_view tag = "emergency";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Describe<app::FamilyAlert::BlockedSites> {
  static constexpr std::string_view name = "FamilyAlert";
  static constexpr std::string_view tag = "blocked_sites";
  static constexpr auto fields =
      std::tuple{required("count", &app::FamilyAlert::BlockedSites::count)};
};

template <>
struct Describe<app::FamilyAlert::Granted> {
  static constexpr std::string_view name = "FamilyAlert";
  static constexpr std::string_view tag = "granted";
  static constexpr auto fields = std::tuple{required("what", &app::FamilyAlert::Granted::what)};
};

template <>
struct Describe<app::FamilyAlertView> {
  using R = app::FamilyAlertView;
  static constexpr std::string_view name = "FamilyAlertView";
  static constexpr auto fields =
      std::tuple{required("at_ms", &R::at_ms), required("alert", &R::alert),
                 required("device_label", &R::device_label)};
};

template <>
struct Describe<app::AuthState> {
  using R = app::AuthState;
  static constexpr std::string_view name = "AuthState";
  static constexpr auto fields = std::tuple{required("methods", &R::methods),
                                            required("usable", &R::usable),
                                            required("guardian_methods", &R::guardian_methods),
                                            required("locked_until_ms", &R::locked_until_ms),
                                            nullable("reset_at_ms", &R::reset_at_ms),
                                            required("has_recovery_code", &R::has_recovery_code),
                                            required("contact_required", &R::contact_required),
                                            required("contacts", &R::contacts),
                                            required("unlocked", &R::unlocked)};
};

template <>
struct Describe<app::Response> {
  static constexpr std::string_view name = "Response";
  static constexpr std::string_view tag_key = "type";
};

template <>
struct Describe<app::ResponseKind> {
  static constexpr std::string_view name = "Response";
  static constexpr std::string_view tag_key = "type";
};

template <int kIndex>
struct Describe<app::ReplyKind<kIndex>> {
  static constexpr std::array<std::string_view, 14> kNames{
      "status", "config", "goals",     "members", "devices",    "role", "requests",
      "alerts", "auth",   "effective", "text",    "maybe_text", "ok",   "error"};
  static constexpr std::string_view name = "Response";
  static constexpr std::string_view tag = kNames[kIndex];
  static constexpr auto fields = std::tuple{};
};

template <class T>
inline constexpr bool kOptional = false;
template <class T>
inline constexpr bool kOptional<std::optional<T>> = true;

template <class T, int kIndex>
struct Describe<app::Response::Carrying<T, kIndex>> {
  using R = app::Response::Carrying<T, kIndex>;
  static constexpr std::array<std::string_view, 12> kKeys{
      "agent",    "config", "goals", "members", "devices", "role",
      "requests", "alerts", "state", "from_ms", "value",   "value"};
  // The kinds whose value may be absent take null for it.
  static constexpr auto field() {
    if constexpr (kOptional<T>) {
      return nullable(kKeys[kIndex], &R::value);
    } else {
      return required(kKeys[kIndex], &R::value);
    }
  }
  static constexpr std::string_view name = "Response";
  static constexpr std::string_view tag = Describe<app::ReplyKind<kIndex>>::tag;
  static constexpr auto fields = std::tuple{field()};
};

template <>
struct Describe<app::Response::OkReply> {
  static constexpr std::string_view name = "Response";
  static constexpr std::string_view tag = "ok";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Describe<app::Response::ErrorReply> {
  using R = app::Response::ErrorReply;
  static constexpr std::string_view name = "Response";
  static constexpr std::string_view tag = "error";
  static constexpr auto fields =
      std::tuple{required("code", &R::code), required("message", &R::message),
                 required("cooldown_minutes", &R::cooldown_minutes)};
};

}  // namespace tarnwick_core::json

#endif  // TARNWICK_APP_RELAY_RECORDS_H_
