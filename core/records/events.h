// The records of the profile's replicated event log.
//
// Every change of the rules and every fact of the day is a `SignedEvent`. The
// text written for an `EventBody` is byte-exact: the event's signature and id
// are computed over it, and a received event is verified by writing its
// parsed body again. The text of a whole `SignedEvent` is what the store keeps
// and what peers exchange. Records are plain values: copies are deep. The
// variant records have no member initializers (so that they stay usable
// inside std::variant); value-initialize them: `EventKind::Tamper{}`.

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/records/config.h"
#include "core/json/json.h"
#include "core/records/members.h"

namespace tarnwick_core {

// Whose secret a `secret_set` event records.
enum class SecretHolder : uint8_t { kOwner, kGuardian };

// When an approved change of configuration applies: at once, or from the
// start of the next day.
enum class EffectiveWhen : uint8_t { kNow, kNextWake };

// What a grant made without the network gives; tagged by "ask".
struct OfflineAsk {
  struct ExtraPermit {
    uint16_t minutes;
    bool operator==(const ExtraPermit&) const = default;
  };
  struct RestDay {
    bool operator==(const RestDay&) const = default;
  };
  struct LaterBedtime {
    uint16_t minutes;
    bool operator==(const LaterBedtime&) const = default;
  };

  std::variant<ExtraPermit, RestDay, LaterBedtime> value;
  bool operator==(const OfflineAsk&) const = default;
};

// How a grant made without the network was proven; tagged by "proof".
struct GrantProof {
  // `approver`: the device id of the member whose offline code proved it.
  struct OfflineCode {
    std::string approver;
    bool operator==(const OfflineCode&) const = default;
  };
  struct GuardianSecret {
    bool operator==(const GuardianSecret&) const = default;
  };

  std::variant<OfflineCode, GuardianSecret> value;
  bool operator==(const GrantProof&) const = default;
};

// What an event records; tagged by "type". Times are milliseconds since the
// Unix epoch.
struct EventKind {
  struct ConfigChanged {
    Config config;
    int64_t effective_from_ms;  // the earliest time from which it may apply
    bool operator==(const ConfigChanged&) const = default;
  };
  struct DayPlanned {
    std::vector<Goal> goals;
    bool operator==(const DayPlanned&) const = default;
  };
  struct GoalCompleted {
    std::string goal_id;
    GoalMethod method;
    uint8_t score;
    uint16_t minutes;
    bool operator==(const GoalCompleted&) const = default;
  };
  struct PassStarted {
    uint16_t minutes;
    bool operator==(const PassStarted&) const = default;
  };
  struct FocusStarted {
    std::string goal_id;
    bool operator==(const FocusStarted&) const = default;
  };
  struct FocusEnded {
    std::string goal_id;
    bool operator==(const FocusEnded&) const = default;
  };
  struct EmergencyStarted {
    bool operator==(const EmergencyStarted&) const = default;
  };
  struct Tamper {
    TamperKind what;
    bool operator==(const Tamper&) const = default;
  };
  struct Heartbeat {
    bool operator==(const Heartbeat&) const = default;
  };
  // The profile's whole member list from this event on.
  struct MembersChanged {
    std::vector<Member> members;
    bool operator==(const MembersChanged&) const = default;
  };
  struct ForContact {
    int64_t happened_at_ms;
    ContactAlert alert;
    bool operator==(const ForContact&) const = default;
  };
  struct Request {
    std::string request_id;
    RequestKind what;
    bool operator==(const Request&) const = default;
  };
  // The answer to a request; for a change of configuration, the hash of the
  // configuration approved and when it applies.
  struct Decision {
    std::string request_id;
    bool approved;
    std::optional<std::string> config_hash;
    std::optional<EffectiveWhen> effective;
    bool operator==(const Decision&) const = default;
  };
  struct GrantPermit {
    uint16_t minutes;
    bool operator==(const GrantPermit&) const = default;
  };
  struct RestDayGranted {
    bool operator==(const RestDayGranted&) const = default;
  };
  // `count` look-ups blocked by the family web filter.
  struct BlockedAttempts {
    uint16_t count;
    bool operator==(const BlockedAttempts&) const = default;
  };
  // The profile's discovery key, 64 lowercase hex characters.
  struct DiscoveryKey {
    std::string key;
    bool operator==(const DiscoveryKey&) const = default;
  };
  // `phc`: the Argon2id PHC string of the secret.
  struct SecretSet {
    AuthFactor factor;
    SecretHolder holder;
    std::string phc;
    bool operator==(const SecretSet&) const = default;
  };
  struct RecoveryCodeSet {
    std::string phc;
    bool operator==(const RecoveryCodeSet&) const = default;
  };
  struct LocalResetStarted {
    bool operator==(const LocalResetStarted&) const = default;
  };
  // `decision`: the whole text of a trusted contact's own decision event
  // (a `SignedEvent`), read with `read_signed_event_json` when applied.
  struct ContactApproval {
    std::string decision;
    bool operator==(const ContactApproval&) const = default;
  };
  struct LocalGrant {
    OfflineAsk what;
    std::string request_code;
    GrantProof proof;
    bool operator==(const LocalGrant&) const = default;
  };

  std::variant<ConfigChanged, DayPlanned, GoalCompleted, PassStarted, FocusStarted, FocusEnded,
               EmergencyStarted, Tamper, Heartbeat, MembersChanged, ForContact, Request, Decision,
               GrantPermit, RestDayGranted, BlockedAttempts, DiscoveryKey, SecretSet,
               RecoveryCodeSet, LocalResetStarted, ContactApproval, LocalGrant>
      value;
  bool operator==(const EventKind&) const = default;
};

// One event as its author signed it. `author` is the author device's Ed25519
// public key (64 lowercase hex characters); `seq` counts the author's events
// from 1; `prev` is the id of the author's previous event (absent on its
// first, written as null); `at_ms` is the author's trusted time.
struct EventBody {
  std::string author;
  uint64_t seq = 0;
  std::optional<std::string> prev;
  int64_t at_ms = 0;
  EventKind kind;
  bool operator==(const EventBody&) const = default;
};

// `sig`: the author's Ed25519 signature over the body's signing message, as
// 128 lowercase hex characters. These records neither make nor check it.
struct SignedEvent {
  EventBody body;
  std::string sig;
  bool operator==(const SignedEvent&) const = default;
};

// Writers append compact JSON text and cannot fail.
void write_signed_event_json(const SignedEvent& event, std::string& out);
void write_event_body_json(const EventBody& body, std::string& out);
void write_event_kind_json(const EventKind& kind, std::string& out);

// Reads a whole text as one `SignedEvent`: only white space may stand around
// it. Stored rows, peers' events and the text inside a contact approval are
// all read this way.
json::Result<SignedEvent> read_signed_event_json(std::string_view bytes);

// Readers of the payloads of a local grant from a buffered value (the tag
// may also be the variant's index).
json::Result<OfflineAsk> read_offline_ask_json(const json::Value& value);
json::Result<GrantProof> read_grant_proof_json(const json::Value& value);

}  // namespace tarnwick_core

namespace tarnwick_core::json {

template <>
struct Describe<SecretHolder> {
  static constexpr std::array<std::string_view, 2> names{"owner", "guardian"};
};

template <>
struct Describe<EffectiveWhen> {
  static constexpr std::array<std::string_view, 2> names{"now", "next_wake"};
};

template <>
struct Describe<OfflineAsk> {
  static constexpr std::string_view name = "OfflineAsk";
  static constexpr std::string_view tag_key = "ask";
};
template <>
struct Describe<OfflineAsk::ExtraPermit> {
  static constexpr std::string_view name = "OfflineAsk::ExtraPermit";
  static constexpr std::string_view tag = "extra_permit";
  static constexpr auto fields = std::tuple{required("minutes", &OfflineAsk::ExtraPermit::minutes)};
};
template <>
struct Describe<OfflineAsk::RestDay> {
  static constexpr std::string_view name = "OfflineAsk::RestDay";
  static constexpr std::string_view tag = "rest_day";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<OfflineAsk::LaterBedtime> {
  static constexpr std::string_view name = "OfflineAsk::LaterBedtime";
  static constexpr std::string_view tag = "later_bedtime";
  static constexpr auto fields =
      std::tuple{required("minutes", &OfflineAsk::LaterBedtime::minutes)};
};

template <>
struct Describe<GrantProof> {
  static constexpr std::string_view name = "GrantProof";
  static constexpr std::string_view tag_key = "proof";
};
template <>
struct Describe<GrantProof::OfflineCode> {
  static constexpr std::string_view name = "GrantProof::OfflineCode";
  static constexpr std::string_view tag = "offline_code";
  static constexpr auto fields =
      std::tuple{required("approver", &GrantProof::OfflineCode::approver)};
};
template <>
struct Describe<GrantProof::GuardianSecret> {
  static constexpr std::string_view name = "GrantProof::GuardianSecret";
  static constexpr std::string_view tag = "guardian_secret";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Describe<EventKind> {
  static constexpr std::string_view name = "EventKind";
  static constexpr std::string_view tag_key = "type";
};
template <>
struct Describe<EventKind::ConfigChanged> {
  static constexpr std::string_view name = "EventKind::ConfigChanged";
  static constexpr std::string_view tag = "config_changed";
  static constexpr auto fields =
      std::tuple{required("config", &EventKind::ConfigChanged::config),
                 required("effective_from_ms", &EventKind::ConfigChanged::effective_from_ms)};
};
template <>
struct Describe<EventKind::DayPlanned> {
  static constexpr std::string_view name = "EventKind::DayPlanned";
  static constexpr std::string_view tag = "day_planned";
  static constexpr auto fields = std::tuple{required("goals", &EventKind::DayPlanned::goals)};
};
template <>
struct Describe<EventKind::GoalCompleted> {
  static constexpr std::string_view name = "EventKind::GoalCompleted";
  static constexpr std::string_view tag = "goal_completed";
  static constexpr auto fields =
      std::tuple{required("goal_id", &EventKind::GoalCompleted::goal_id),
                 required("method", &EventKind::GoalCompleted::method),
                 required("score", &EventKind::GoalCompleted::score),
                 required("minutes", &EventKind::GoalCompleted::minutes)};
};
template <>
struct Describe<EventKind::PassStarted> {
  static constexpr std::string_view name = "EventKind::PassStarted";
  static constexpr std::string_view tag = "pass_started";
  static constexpr auto fields = std::tuple{required("minutes", &EventKind::PassStarted::minutes)};
};
template <>
struct Describe<EventKind::FocusStarted> {
  static constexpr std::string_view name = "EventKind::FocusStarted";
  static constexpr std::string_view tag = "focus_started";
  static constexpr auto fields = std::tuple{required("goal_id", &EventKind::FocusStarted::goal_id)};
};
template <>
struct Describe<EventKind::FocusEnded> {
  static constexpr std::string_view name = "EventKind::FocusEnded";
  static constexpr std::string_view tag = "focus_ended";
  static constexpr auto fields = std::tuple{required("goal_id", &EventKind::FocusEnded::goal_id)};
};
template <>
struct Describe<EventKind::EmergencyStarted> {
  static constexpr std::string_view name = "EventKind::EmergencyStarted";
  static constexpr std::string_view tag = "emergency_started";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<EventKind::Tamper> {
  static constexpr std::string_view name = "EventKind::Tamper";
  static constexpr std::string_view tag = "tamper";
  static constexpr auto fields = std::tuple{required("what", &EventKind::Tamper::what)};
};
template <>
struct Describe<EventKind::Heartbeat> {
  static constexpr std::string_view name = "EventKind::Heartbeat";
  static constexpr std::string_view tag = "heartbeat";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<EventKind::MembersChanged> {
  static constexpr std::string_view name = "EventKind::MembersChanged";
  static constexpr std::string_view tag = "members_changed";
  static constexpr auto fields =
      std::tuple{required("members", &EventKind::MembersChanged::members)};
};
template <>
struct Describe<EventKind::ForContact> {
  static constexpr std::string_view name = "EventKind::ForContact";
  static constexpr std::string_view tag = "for_contact";
  static constexpr auto fields =
      std::tuple{required("happened_at_ms", &EventKind::ForContact::happened_at_ms),
                 required("alert", &EventKind::ForContact::alert)};
};
template <>
struct Describe<EventKind::Request> {
  static constexpr std::string_view name = "EventKind::Request";
  static constexpr std::string_view tag = "request";
  static constexpr auto fields = std::tuple{required("request_id", &EventKind::Request::request_id),
                                            required("what", &EventKind::Request::what)};
};
template <>
struct Describe<EventKind::Decision> {
  static constexpr std::string_view name = "EventKind::Decision";
  static constexpr std::string_view tag = "decision";
  static constexpr auto fields =
      std::tuple{required("request_id", &EventKind::Decision::request_id),
                 required("approved", &EventKind::Decision::approved),
                 nullable_defaulted("config_hash", &EventKind::Decision::config_hash),
                 nullable_defaulted("effective", &EventKind::Decision::effective)};
};
template <>
struct Describe<EventKind::GrantPermit> {
  static constexpr std::string_view name = "EventKind::GrantPermit";
  static constexpr std::string_view tag = "grant_permit";
  static constexpr auto fields = std::tuple{required("minutes", &EventKind::GrantPermit::minutes)};
};
template <>
struct Describe<EventKind::RestDayGranted> {
  static constexpr std::string_view name = "EventKind::RestDayGranted";
  static constexpr std::string_view tag = "rest_day_granted";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<EventKind::BlockedAttempts> {
  static constexpr std::string_view name = "EventKind::BlockedAttempts";
  static constexpr std::string_view tag = "blocked_attempts";
  static constexpr auto fields = std::tuple{required("count", &EventKind::BlockedAttempts::count)};
};
template <>
struct Describe<EventKind::DiscoveryKey> {
  static constexpr std::string_view name = "EventKind::DiscoveryKey";
  static constexpr std::string_view tag = "discovery_key";
  static constexpr auto fields = std::tuple{required("key", &EventKind::DiscoveryKey::key)};
};
template <>
struct Describe<EventKind::SecretSet> {
  static constexpr std::string_view name = "EventKind::SecretSet";
  static constexpr std::string_view tag = "secret_set";
  static constexpr auto fields = std::tuple{required("factor", &EventKind::SecretSet::factor),
                                            required("holder", &EventKind::SecretSet::holder),
                                            required("phc", &EventKind::SecretSet::phc)};
};
template <>
struct Describe<EventKind::RecoveryCodeSet> {
  static constexpr std::string_view name = "EventKind::RecoveryCodeSet";
  static constexpr std::string_view tag = "recovery_code_set";
  static constexpr auto fields = std::tuple{required("phc", &EventKind::RecoveryCodeSet::phc)};
};
template <>
struct Describe<EventKind::LocalResetStarted> {
  static constexpr std::string_view name = "EventKind::LocalResetStarted";
  static constexpr std::string_view tag = "local_reset_started";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<EventKind::ContactApproval> {
  static constexpr std::string_view name = "EventKind::ContactApproval";
  static constexpr std::string_view tag = "contact_approval";
  static constexpr auto fields =
      std::tuple{required("decision", &EventKind::ContactApproval::decision)};
};
template <>
struct Describe<EventKind::LocalGrant> {
  static constexpr std::string_view name = "EventKind::LocalGrant";
  static constexpr std::string_view tag = "local_grant";
  static constexpr auto fields =
      std::tuple{required("what", &EventKind::LocalGrant::what),
                 required("request_code", &EventKind::LocalGrant::request_code),
                 required("proof", &EventKind::LocalGrant::proof)};
};

template <>
struct Describe<EventBody> {
  static constexpr std::string_view name = "EventBody";
  static constexpr auto fields =
      std::tuple{required("author", &EventBody::author), required("seq", &EventBody::seq),
                 nullable("prev", &EventBody::prev), required("at_ms", &EventBody::at_ms),
                 required("kind", &EventBody::kind)};
};

template <>
struct Describe<SignedEvent> {
  static constexpr std::string_view name = "SignedEvent";
  static constexpr auto fields =
      std::tuple{required("body", &SignedEvent::body), required("sig", &SignedEvent::sig)};
};

}  // namespace tarnwick_core::json
