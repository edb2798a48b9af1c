// The records of the command API: `Request` (one command, tagged by "cmd"),
// `Response` (one reply, tagged by "type", written first), the agent's
// `AgentStatus` that the status reply carries. The view records that
// replies carry for other modules (device activity, family requests and
// alerts, local authorization) are those modules' own.
//
// Every argument of a request is required; unknown keys are ignored; the
// array form (the tag, then the arguments in declaration order) is read
// too. Every key of a reply is always written, nullable ones as null.
// Variant records have no member initializers (see core/json.h);
// value-initialize them: `Response::Ok{}`.
#ifndef TARNWICK_CORE_API_API_RECORDS_H_
#define TARNWICK_CORE_API_API_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/crypto/secret_bytes.h"
#include "core/records/config.h"
#include "core/records/events.h"
#include "core/api/family.h"
#include "core/json/json.h"
#include "core/secrets/local_auth.h"
#include "core/records/members.h"
#include "core/rules/rules.h"

namespace tarnwick_core {

// What the agent's loops know beside the core, as the status reply shows it.
// `core` is filled per request by the status command; the shared record
// keeps it absent.
struct AgentStatus {
  // This Status is the rules' own record of the day, not the Request::Status or Response::Status
  // below. It stays absent when the core has no status to give, and the reply then shows null.
  std::optional<Status> core;
  // This field and the three times after it are independent optionals: each is written as null on
  // its own when absent, so a reader must not infer one from another.
  std::optional<std::string> blocked_app;
  std::optional<int64_t> blocked_at_ms;
  std::optional<int64_t> grace_until_ms;
  std::optional<int64_t> synced_at_ms;
  bool operator==(const AgentStatus&) const = default;
};

// One command; tagged by "cmd".
struct Request {
  // A command without arguments is an empty struct, and its type alone says what to run. On the
  // wire it is {"cmd":"status"}, or ["status"] in the array form.
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct ActiveConfig {
    bool operator==(const ActiveConfig&) const = default;
  };
  struct TodayGoals {
    bool operator==(const TodayGoals&) const = default;
  };
  struct Members {
    bool operator==(const Members&) const = default;
  };
  struct DevicesSeen {
    bool operator==(const DevicesSeen&) const = default;
  };
  // Both arguments must be present, so a profile cannot be requested without its first
  // configuration.
  struct CreateProfile {
    std::string label;
    tarnwick_core::Config config;
    bool operator==(const CreateProfile&) const = default;
  };
  struct CheckSecret {
    // Has no initializer, so a plain `Request::CheckSecret r;` leaves it indeterminate, while
    // `Request::CheckSecret{}` sets it to zero.
    AuthFactor factor;
    // Holds the typed text only until the command runs: take_secret zeroes and empties it, so
    // afterwards the field is an empty string.
    SecretString secret;
    bool operator==(const CheckSecret&) const = default;
  };
  // Has the same shape as CheckSecret and AuthorizeLocal but stays a type of its own, because the
  // variant picks the command by type and the tag is attached to the type.
  struct SetSecret {
    AuthFactor factor;
    SecretString secret;
    bool operator==(const SetSecret&) const = default;
  };
  struct SetConfig {
    // A whole configuration, not a list of changes: the core compares it with the one in force to
    // decide whether and from when it applies.
    tarnwick_core::Config config;
    bool operator==(const SetConfig&) const = default;
  };
  struct PlanDay {
    // The complete plan for today. A second plan on the same day has to keep the goals of the
    // first, so a client resends those along with the new ones. Weekdays sent here have no effect,
    // since planning overwrites them.
    std::vector<Goal> goals;
    bool operator==(const PlanDay&) const = default;
  };
  struct StartPass {
    bool operator==(const StartPass&) const = default;
  };
  struct StartFocus {
    // Looked up among today's goals only; an id that is valid on another day is refused as
    // unknown.
    std::string goal_id;
    bool operator==(const StartFocus&) const = default;
  };
  // Names no goal, because the goal is taken from the running focus state.
  struct EndFocus {
    bool operator==(const EndFocus&) const = default;
  };
  struct CompleteGoal {
    std::string goal_id;
    // Must be one of the goal's own methods. The focus-session method is refused here even when
    // the goal lists it, since that completion is recorded when a focus ends.
    GoalMethod method;
    // The type admits values up to 255, but the log receives at most 100.
    uint8_t score;
    // Recorded as the client sends it, whereas a focus completion uses minutes counted from the
    // log.
    uint16_t minutes;
    bool operator==(const CompleteGoal&) const = default;
  };
  struct Emergency {
    bool operator==(const Emergency&) const = default;
  };
  struct PairingOffer {
    bool operator==(const PairingOffer&) const = default;
  };
  struct PairingPoll {
    bool operator==(const PairingPoll&) const = default;
  };
  // Carries no code: the command confirms the pairing that the core already knows of.
  struct PairingConfirm {
    bool operator==(const PairingConfirm&) const = default;
  };
  struct PairingCancel {
    bool operator==(const PairingCancel&) const = default;
  };
  // Both strings are only read by the command, so this request, unlike those with a secret, is
  // left unchanged.
  struct PairingJoin {
    std::string qr;
    std::string label;
    bool operator==(const PairingJoin&) const = default;
  };
  struct MyRole {
    bool operator==(const MyRole&) const = default;
  };
  struct FamilyRequest {
    // The kind of request with whatever it carries; it is moved into the family module, which
    // answers with an id sent back as Text.
    RequestKind what;
    bool operator==(const FamilyRequest&) const = default;
  };
  struct PendingRequests {
    bool operator==(const PendingRequests&) const = default;
  };
  struct FamilyAlerts {
    bool operator==(const FamilyAlerts&) const = default;
  };
  // Inside Request this name hides the AuthState of the local authorization module, so that one
  // has to be written tarnwick_core::AuthState here.
  struct AuthState {
    bool operator==(const AuthState&) const = default;
  };
  // The success reply is a bare Ok; what the authorization amounts to afterwards is read with the
  // auth_state command.
  struct AuthorizeLocal {
    AuthFactor factor;
    SecretString secret;
    bool operator==(const AuthorizeLocal&) const = default;
  };
  struct LockSettings {
    bool operator==(const LockSettings&) const = default;
  };
  struct DiagnosticReport {
    // Lines supplied by the caller. The report keeps no more than kMaxReportPlatformLines of them,
    // so a longer list is not returned in full.
    std::vector<std::string> platform;
    bool operator==(const DiagnosticReport&) const = default;
  };
  struct EraseAll {
    bool operator==(const EraseAll&) const = default;
  };

  // A new command needs its struct, an entry in this list and a Describe specialization with a tag
  // that no other command uses. Status stands first, so a default-constructed Request is a status
  // command; do not take one as a sign that nothing was read.
  std::variant<Status, ActiveConfig, TodayGoals, Members, DevicesSeen, CreateProfile, CheckSecret,
               SetSecret, SetConfig, PlanDay, StartPass, StartFocus, EndFocus, CompleteGoal,
               Emergency, PairingOffer, PairingPoll, PairingConfirm, PairingCancel, PairingJoin,
               MyRole, FamilyRequest, PendingRequests, FamilyAlerts, AuthState, AuthorizeLocal,
               LockSettings, DiagnosticReport, EraseAll>
      value;
  // Compares the active alternative first and then its fields, so two argument-free commands are
  // equal exactly when they are the same command.
  bool operator==(const Request&) const = default;
};

// One reply; tagged by "type".
struct Response {
  struct Status {
    // Nested under its own key, so the day's status is found at agent.core in the reply and not at
    // the top level.
    AgentStatus agent;
    bool operator==(const Status&) const = default;
  };
  struct Config {
    // Written with its namespace because Config alone would mean this very struct. Absent when no
    // configuration is in force, which is a normal answer and not an error.
    std::optional<tarnwick_core::Config> config;
    bool operator==(const Config&) const = default;
  };
  struct Goals {
    // A plain list: handle_today_goals has no failure result, so having nothing to show comes out
    // as an empty array and not as null.
    std::vector<Goal> goals;
    bool operator==(const Goals&) const = default;
  };
  struct Members {
    std::vector<Member> members;
    bool operator==(const Members&) const = default;
  };
  struct Devices {
    std::vector<DeviceSeen> devices;
    bool operator==(const Devices&) const = default;
  };
  struct Role {
    // The namespace is needed here for the same reason as in Config above. An absent role is sent
    // as null, not as an error.
    std::optional<tarnwick_core::Role> role;
    bool operator==(const Role&) const = default;
  };
  struct Requests {
    std::vector<PendingRequest> requests;
    bool operator==(const Requests&) const = default;
  };
  struct Alerts {
    std::vector<FamilyAlertView> alerts;
    bool operator==(const Alerts&) const = default;
  };
  struct Auth {
    tarnwick_core::AuthState state;
    bool operator==(const Auth&) const = default;
  };
  // Goes with the result of handle_set_config, which is a moment and not a plain success: a
  // stricter configuration may apply at once, a laxer one at the next wake or a week later.
  struct Effective {
    int64_t from_ms;
    bool operator==(const Effective&) const = default;
  };
  struct Text {
    // Shared by commands with different meanings: a family request answers with its id, a pairing
    // offer with the offer, and a join with the code. The client has to know which command it
    // sent.
    std::string value;
    bool operator==(const Text&) const = default;
  };
  struct MaybeText {
    // Null means the command succeeded and has nothing to give at the moment; a failure arrives as
    // Error instead.
    std::optional<std::string> value;
    bool operator==(const MaybeText&) const = default;
  };
  struct Ok {
    bool operator==(const Ok&) const = default;
  };
  // The fixed texts kTooLargeReply and kBadRequestReply in api.h spell this record out by hand, so
  // a changed key, field or order has to be repeated there.
  struct Error {
    // A dotted identifier such as "error.bad_request", for programs to compare; the message beside
    // it is the readable text.
    std::string code;
    std::string message;
    // Always written, as 0 when the error involves no waiting. A start_pass refused during a
    // cooldown gives the minutes left, rounded up.
    uint16_t cooldown_minutes;
    bool operator==(const Error&) const = default;
  };

  // The alternatives are told apart by type, so Text and MaybeText can both hold a string under
  // "value". Extending the list takes a struct, an entry here and a Describe with its own tag.
  std::variant<Status, Config, Goals, Members, Devices, Role, Requests, Alerts, Auth, Effective,
               Text, MaybeText, Ok, Error>
      value;
  bool operator==(const Response&) const = default;
};

}  // namespace tarnwick_core

namespace tarnwick_core::json {

// Has no tag, because this record appears only as a field inside a reply and is not itself one of
// several alternatives. Every field is nullable to match the optionals in the struct.
template <>
struct Describe<AgentStatus> {
  static constexpr std::string_view name = "AgentStatus";
  static constexpr auto fields = std::tuple{
      nullable("core", &AgentStatus::core),
      nullable("blocked_app", &AgentStatus::blocked_app),
      nullable("blocked_at_ms", &AgentStatus::blocked_at_ms),
      nullable("grace_until_ms", &AgentStatus::grace_until_ms),
      nullable("synced_at_ms", &AgentStatus::synced_at_ms),
  };
};

// Gives only the key that holds the tag. The tags and fields belong to the alternatives below, so
// this specialization lists none.
template <>
struct Describe<Request> {
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view tag_key = "cmd";
};

// The empty tuple says that nothing follows the tag. The commands without arguments below all take
// this form.
template <>
struct Describe<Request::Status> {
  static constexpr std::string_view name = "Request::Status";
  static constexpr std::string_view tag = "status";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<Request::ActiveConfig> {
  static constexpr std::string_view name = "Request::ActiveConfig";
  static constexpr std::string_view tag = "active_config";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<Request::TodayGoals> {
  static constexpr std::string_view name = "Request::TodayGoals";
  static constexpr std::string_view tag = "today_goals";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<Request::Members> {
  static constexpr std::string_view name = "Request::Members";
  static constexpr std::string_view tag = "members";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<Request::DevicesSeen> {
  static constexpr std::string_view name = "Request::DevicesSeen";
  static constexpr std::string_view tag = "devices_seen";
  static constexpr auto fields = std::tuple{};
};
// The order of this tuple is part of the protocol: the array form is read as the tag, then label,
// then config. Swapping the entries would break clients that send arrays.
template <>
struct Describe<Request::CreateProfile> {
  static constexpr std::string_view name = "Request::CreateProfile";
  static constexpr std::string_view tag = "create_profile";
  static constexpr auto fields = std::tuple{required("label", &Request::CreateProfile::label),
                                            required("config", &Request::CreateProfile::config)};
};
// Each key is bound to its member by pointer, so renaming the C++ member leaves the wire format
// alone, while changing the quoted key changes it.
template <>
struct Describe<Request::CheckSecret> {
  static constexpr std::string_view name = "Request::CheckSecret";
  static constexpr std::string_view tag = "check_secret";
  static constexpr auto fields = std::tuple{required("factor", &Request::CheckSecret::factor),
                                            required("secret", &Request::CheckSecret::secret)};
};
// Keys and order match check_secret and authorize_local, so the tag is the only difference between
// the three on the wire.
template <>
struct Describe<Request::SetSecret> {
  static constexpr std::string_view name = "Request::SetSecret";
  static constexpr std::string_view tag = "set_secret";
  static constexpr auto fields = std::tuple{required("factor", &Request::SetSecret::factor),
                                            required("secret", &Request::SetSecret::secret)};
};
template <>
struct Describe<Request::SetConfig> {
  static constexpr std::string_view name = "Request::SetConfig";
  static constexpr std::string_view tag = "set_config";
  static constexpr auto fields = std::tuple{required("config", &Request::SetConfig::config)};
};
// Because the key is required, an empty plan has to be sent as "goals":[]; leaving the key out
// makes the request unreadable.
template <>
struct Describe<Request::PlanDay> {
  static constexpr std::string_view name = "Request::PlanDay";
  static constexpr std::string_view tag = "plan_day";
  static constexpr auto fields = std::tuple{required("goals", &Request::PlanDay::goals)};
};
template <>
struct Describe<Request::StartPass> {
  static constexpr std::string_view name = "Request::StartPass";
  static constexpr std::string_view tag = "start_pass";
  static constexpr auto fields = std::tuple{};
};
// For example {"cmd":"start_focus","goal_id":"read-1"} and ["start_focus","read-1"] read as the
// same request.
template <>
struct Describe<Request::StartFocus> {
  static constexpr std::string_view name = "Request::StartFocus";
  static constexpr std::string_view tag = "start_focus";
  static constexpr auto fields = std::tuple{required("goal_id", &Request::StartFocus::goal_id)};
};
template <>
struct Describe<Request::EndFocus> {
  static constexpr std::string_view name = "Request::EndFocus";
  static constexpr std::string_view tag = "end_focus";
  static constexpr auto fields = std::tuple{};
};
// All four values are required even where they say little for the method used, so a client has to
// send score and minutes every time.
template <>
struct Describe<Request::CompleteGoal> {
  static constexpr std::string_view name = "Request::CompleteGoal";
  static constexpr std::string_view tag = "complete_goal";
  static constexpr auto fields = std::tuple{required("goal_id", &Request::CompleteGoal::goal_id),
                                            required("method", &Request::CompleteGoal::method),
                                            required("score", &Request::CompleteGoal::score),
                                            required("minutes", &Request::CompleteGoal::minutes)};
};
template <>
struct Describe<Request::Emergency> {
  static constexpr std::string_view name = "Request::Emergency";
  static constexpr std::string_view tag = "emergency";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<Request::PairingOffer> {
  static constexpr std::string_view name = "Request::PairingOffer";
  static constexpr std::string_view tag = "pairing_offer";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<Request::PairingPoll> {
  static constexpr std::string_view name = "Request::PairingPoll";
  static constexpr std::string_view tag = "pairing_poll";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<Request::PairingConfirm> {
  static constexpr std::string_view name = "Request::PairingConfirm";
  static constexpr std::string_view tag = "pairing_confirm";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<Request::PairingCancel> {
  static constexpr std::string_view name = "Request::PairingCancel";
  static constexpr std::string_view tag = "pairing_cancel";
  static constexpr auto fields = std::tuple{};
};
// In the array form the scanned text comes before the label. Both are strings, so a swapped pair
// would still be read without complaint.
template <>
struct Describe<Request::PairingJoin> {
  static constexpr std::string_view name = "Request::PairingJoin";
  static constexpr std::string_view tag = "pairing_join";
  static constexpr auto fields = std::tuple{required("qr", &Request::PairingJoin::qr),
                                            required("label", &Request::PairingJoin::label)};
};
template <>
struct Describe<Request::MyRole> {
  static constexpr std::string_view name = "Request::MyRole";
  static constexpr std::string_view tag = "my_role";
  static constexpr auto fields = std::tuple{};
};
// The value under "what" is read by the description of RequestKind, which belongs to the family
// module; a new kind of request needs no change here.
template <>
struct Describe<Request::FamilyRequest> {
  static constexpr std::string_view name = "Request::FamilyRequest";
  static constexpr std::string_view tag = "family_request";
  static constexpr auto fields = std::tuple{required("what", &Request::FamilyRequest::what)};
};
template <>
struct Describe<Request::PendingRequests> {
  static constexpr std::string_view name = "Request::PendingRequests";
  static constexpr std::string_view tag = "pending_requests";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<Request::FamilyAlerts> {
  static constexpr std::string_view name = "Request::FamilyAlerts";
  static constexpr std::string_view tag = "family_alerts";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<Request::AuthState> {
  static constexpr std::string_view name = "Request::AuthState";
  static constexpr std::string_view tag = "auth_state";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<Request::AuthorizeLocal> {
  static constexpr std::string_view name = "Request::AuthorizeLocal";
  static constexpr std::string_view tag = "authorize_local";
  static constexpr auto fields = std::tuple{required("factor", &Request::AuthorizeLocal::factor),
                                            required("secret", &Request::AuthorizeLocal::secret)};
};
template <>
struct Describe<Request::LockSettings> {
  static constexpr std::string_view name = "Request::LockSettings";
  static constexpr std::string_view tag = "lock_settings";
  static constexpr auto fields = std::tuple{};
};
// The key is required, so a caller with no platform lines sends an empty array.
template <>
struct Describe<Request::DiagnosticReport> {
  static constexpr std::string_view name = "Request::DiagnosticReport";
  static constexpr std::string_view tag = "diagnostic_report";
  static constexpr auto fields =
      std::tuple{required("platform", &Request::DiagnosticReport::platform)};
};
template <>
struct Describe<Request::EraseAll> {
  static constexpr std::string_view name = "Request::EraseAll";
  static constexpr std::string_view tag = "erase_all";
  static constexpr auto fields = std::tuple{};
};

// The counterpart of "cmd" for replies. It is the first key of the object, which lets a reader
// pick the alternative before it meets the fields.
template <>
struct Describe<Response> {
  static constexpr std::string_view name = "Response";
  static constexpr std::string_view tag_key = "type";
};
// Required, because the agent's record is present in each status reply; only the values inside it
// can be null.
template <>
struct Describe<Response::Status> {
  static constexpr std::string_view name = "Response::Status";
  static constexpr std::string_view tag = "status";
  static constexpr auto fields = std::tuple{required("agent", &Response::Status::agent)};
};
// Nullable keeps the key in place, so the reply without a configuration is
// {"type":"config","config":null}.
template <>
struct Describe<Response::Config> {
  static constexpr std::string_view name = "Response::Config";
  static constexpr std::string_view tag = "config";
  static constexpr auto fields = std::tuple{nullable("config", &Response::Config::config)};
};
template <>
struct Describe<Response::Goals> {
  static constexpr std::string_view name = "Response::Goals";
  static constexpr std::string_view tag = "goals";
  static constexpr auto fields = std::tuple{required("goals", &Response::Goals::goals)};
};
template <>
struct Describe<Response::Members> {
  static constexpr std::string_view name = "Response::Members";
  static constexpr std::string_view tag = "members";
  static constexpr auto fields = std::tuple{required("members", &Response::Members::members)};
};
template <>
struct Describe<Response::Devices> {
  static constexpr std::string_view name = "Response::Devices";
  static constexpr std::string_view tag = "devices";
  static constexpr auto fields = std::tuple{required("devices", &Response::Devices::devices)};
};
// Nullable, in step with the optional in the struct; required would not fit a device without a
// role.
template <>
struct Describe<Response::Role> {
  static constexpr std::string_view name = "Response::Role";
  static constexpr std::string_view tag = "role";
  static constexpr auto fields = std::tuple{nullable("role", &Response::Role::role)};
};
template <>
struct Describe<Response::Requests> {
  static constexpr std::string_view name = "Response::Requests";
  static constexpr std::string_view tag = "requests";
  static constexpr auto fields = std::tuple{required("requests", &Response::Requests::requests)};
};
template <>
struct Describe<Response::Alerts> {
  static constexpr std::string_view name = "Response::Alerts";
  static constexpr std::string_view tag = "alerts";
  static constexpr auto fields = std::tuple{required("alerts", &Response::Alerts::alerts)};
};
// The key is "state" while the tag is "auth", so the authorization details sit one level down in
// the reply.
template <>
struct Describe<Response::Auth> {
  static constexpr std::string_view name = "Response::Auth";
  static constexpr std::string_view tag = "auth";
  static constexpr auto fields = std::tuple{required("state", &Response::Auth::state)};
};
// An absolute time in milliseconds on the same clock as the request's now_ms, not a delay.
template <>
struct Describe<Response::Effective> {
  static constexpr std::string_view name = "Response::Effective";
  static constexpr std::string_view tag = "effective";
  static constexpr auto fields = std::tuple{required("from_ms", &Response::Effective::from_ms)};
};
template <>
struct Describe<Response::Text> {
  static constexpr std::string_view name = "Response::Text";
  static constexpr std::string_view tag = "text";
  static constexpr auto fields = std::tuple{required("value", &Response::Text::value)};
};
// Has a tag apart from "text", so a client can tell from the type alone that null is possible:
// {"type":"maybe_text","value":null}.
template <>
struct Describe<Response::MaybeText> {
  static constexpr std::string_view name = "Response::MaybeText";
  static constexpr std::string_view tag = "maybe_text";
  static constexpr auto fields = std::tuple{nullable("value", &Response::MaybeText::value)};
};
// The whole reply is {"type":"ok"}.
template <>
struct Describe<Response::Ok> {
  static constexpr std::string_view name = "Response::Ok";
  static constexpr std::string_view tag = "ok";
  static constexpr auto fields = std::tuple{};
};
// Writes code, message and cooldown_minutes in that order after the type, as the hand-written
// replies in api.h do.
template <>
struct Describe<Response::Error> {
  static constexpr std::string_view name = "Response::Error";
  static constexpr std::string_view tag = "error";
  static constexpr auto fields = std::tuple{
      required("code", &Response::Error::code), required("message", &Response::Error::message),
      required("cooldown_minutes", &Response::Error::cooldown_minutes)};
};

}  // namespace tarnwick_core::json

#endif  // TARNWICK_CORE_API_API_RECORDS_H_
