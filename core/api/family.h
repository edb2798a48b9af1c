// The family side of a profile as this device sees it: the role of the
// device, a minor's requests to the guardian and which of them still wait
// for an answer, the alerts of the last seven days, and when each member
// device was last heard of.
//
// Everything is read from the in-memory log and member list of the core
// state; only family_request writes. The functions taking a Core take the
// state lock themselves; the others expect the caller to hold it.
#ifndef TARNWICK_CORE_API_FAMILY_H_
#define TARNWICK_CORE_API_FAMILY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/state/core.h"
#include "core/base/error.h"
#include "core/log/device_activity.h"
#include "core/log/event_log.h"
#include "core/records/events.h"
#include "core/json/json.h"
#include "core/records/members.h"

namespace tarnwick_core {

// At most this many requests may wait for an answer.
inline constexpr size_t kMaxPendingRequests = 5;
// The role index of a device that belongs to no profile.
inline constexpr uint8_t kNoRole = 255;

// One member device as the `devices_seen` reply shows it.
struct DeviceSeen {
  std::string device_id;
  std::string label;
  int64_t last_seen_ms = 0;    // of its last event; 0 when it has none
  int64_t longest_gap_ms = 0;  // between its events of the last seven days
  bool is_me = false;
  bool operator==(const DeviceSeen&) const = default;
};

// A request that no decision has answered yet.
struct PendingRequest {
  std::string request_id;
  RequestKind what;
  int64_t at_ms = 0;
  bool operator==(const PendingRequest&) const = default;
};

// What an alert for the guardian says; tagged by "alert".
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

// An alert with when it happened and on which member device.
struct FamilyAlertView {
  int64_t at_ms = 0;
  FamilyAlert alert;
  std::string device_label;
  bool operator==(const FamilyAlertView&) const = default;
};

// The role of this device's member, or nothing when the device belongs to
// no profile. Takes the state lock for the lookup only.
std::optional<Role> my_role(Core& core);
// The same as a role index (owner 0 ... trusted_contact 3), kNoRole for none.
uint8_t handle_my_role(Core& core);

// Files a minor's request and returns its new id. The request is checked
// before anything else: minutes out of range and configuration changes are
// Protocol "request out of range", a domain that is not valid once
// normalised is refused with invalid_domain (an accepted domain is stored
// normalised). Then: Protocol "only the minor makes requests" unless this
// device is a minor's; too_many_requests when 5 or more are pending.
CoreResult<std::string> family_request(Core& core, int64_t now, RequestKind what);

// Every request of the log (rule inputs in rule order) that no decision
// names, whoever made either.
std::vector<PendingRequest> pending_requests_list(const std::vector<RuleInput>& inputs);
std::vector<PendingRequest> pending_requests(Core& core);

// Alerts of member devices from the last seven days, newest first.
std::vector<FamilyAlertView> family_alerts(Core& core, int64_t now);

// Every member device except trusted contacts, in member order.
std::vector<DeviceSeen> devices_seen(Core& core, int64_t now);

}  // namespace tarnwick_core

namespace tarnwick_core::json {

template <>
struct Describe<DeviceSeen> {
  static constexpr std::string_view name = "DeviceSeen";
  static constexpr auto fields = std::tuple{required("device_id", &DeviceSeen::device_id),
                                            required("label", &DeviceSeen::label),
                                            required("last_seen_ms", &DeviceSeen::last_seen_ms),
                                            required("longest_gap_ms", &DeviceSeen::longest_gap_ms),
                                            required("is_me", &DeviceSeen::is_me)};
};

template <>
struct Describe<PendingRequest> {
  static constexpr std::string_view name = "PendingRequest";
  static constexpr auto fields = std::tuple{required("request_id", &PendingRequest::request_id),
                                            required("what", &PendingRequest::what),
                                            required("at_ms", &PendingRequest::at_ms)};
};

template <>
struct Describe<FamilyAlert> {
  static constexpr std::string_view name = "FamilyAlert";
  static constexpr std::string_view tag_key = "alert";
};
template <>
struct Describe<FamilyAlert::Tamper> {
  static constexpr std::string_view name = "FamilyAlert::Tamper";
  static constexpr std::string_view tag = "tamper";
  static constexpr auto fields = std::tuple{required("what", &FamilyAlert::Tamper::what)};
};
template <>
struct Describe<FamilyAlert::Emergency> {
  static constexpr std::string_view name = "FamilyAlert::Emergency";
  static constexpr std::string_view tag = "emergency";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<FamilyAlert::BlockedSites> {
  static constexpr std::string_view name = "FamilyAlert::BlockedSites";
  static constexpr std::string_view tag = "blocked_sites";
  static constexpr auto fields = std::tuple{required("count", &FamilyAlert::BlockedSites::count)};
};
template <>
struct Describe<FamilyAlert::Granted> {
  static constexpr std::string_view name = "FamilyAlert::Granted";
  static constexpr std::string_view tag = "granted";
  static constexpr auto fields = std::tuple{required("what", &FamilyAlert::Granted::what)};
};

template <>
struct Describe<FamilyAlertView> {
  static constexpr std::string_view name = "FamilyAlertView";
  static constexpr auto fields = std::tuple{
      required("at_ms", &FamilyAlertView::at_ms), required("alert", &FamilyAlertView::alert),
      required("device_label", &FamilyAlertView::device_label)};
};

}  // namespace tarnwick_core::json

#endif  // TARNWICK_CORE_API_FAMILY_H_
