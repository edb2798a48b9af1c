/*
 * Derives the family view from the log at each call and keeps no state of its own: pending
 * requests, alerts and device activity are computed from the events and the member list. The only
 * writer, family_request, runs its checks and then appends one event, which later calls find in
 * the log. A request and its decision are tied together only by the request id.
 */
#include "core/api/family.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/state/append.h"
#include "core/log/authorization.h"
#include "core/crypto/crypto.h"
#include "core/records/domain.h"
#include "core/base/saturating.h"

namespace tarnwick_core {
namespace {

// Both ends of each range are accepted: an extra permit of 120 minutes passes and 121 is refused,
// a bedtime 5 minutes later passes and 4 is refused.
constexpr uint16_t kMinExtraPermitMinutes = 1;
constexpr uint16_t kMaxExtraPermitMinutes = 120;
constexpr uint16_t kMinLaterBedtimeMinutes = 5;
constexpr uint16_t kMaxLaterBedtimeMinutes = 180;
constexpr size_t kRequestIdBytes = 8;

// Null when this device's id is not in the member list, so callers test it before reading the
// role. They use the pointer only while holding the state lock.
const Member* own_member_of(const CoreState& state) {
  return find_member(state.log.members, state.keys.device_id());
}

CoreError out_of_range() {
  return CoreError::protocol("request out of range");
}

// The request as it will be stored (a site request carries its normalised
// domain), or why it is refused.
CoreResult<RequestKind> checked_request(RequestKind what) {
  auto& value = what.value;
  if (const auto* extra = std::get_if<RequestKind::ExtraPermit>(&value)) {
    if (extra->minutes < kMinExtraPermitMinutes || extra->minutes > kMaxExtraPermitMinutes)
      return fail(out_of_range());
  } else if (const auto* later = std::get_if<RequestKind::LaterBedtime>(&value)) {
    if (later->minutes < kMinLaterBedtimeMinutes || later->minutes > kMaxLaterBedtimeMinutes)
      return fail(out_of_range());
  } else if (std::holds_alternative<RequestKind::ConfigChange>(value)) {
    return fail(out_of_range());
  } else if (auto* site = std::get_if<RequestKind::AddSite>(&value)) {
    // Normalised before the test, so the text that is checked is exactly the text that gets
    // stored.
    site->domain = normalize_domain(site->domain);
    if (!is_valid_domain(site->domain))
      return fail(denied(DeniedReason::kInvalidDomain));
  }
  // A kind without a branch above passes unchanged.
  return what;
}

// Eight random bytes give 16 hex characters. Decisions name a request by this id alone, so two
// requests must not share one.
std::string new_request_id() {
  std::array<uint8_t, kRequestIdBytes> bytes{};
  crypto::random_bytes(bytes);
  return crypto::hex_encode(bytes);
}

// An event kind without a branch here raises no alert; a new kind needs its own branch to reach
// the guardian.
std::optional<FamilyAlert> alert_of(const EventKind& kind) {
  if (std::holds_alternative<EventKind::EmergencyStarted>(kind.value))
    return FamilyAlert{FamilyAlert::Emergency{}};
  if (const auto* tamper = std::get_if<EventKind::Tamper>(&kind.value))
    return FamilyAlert{FamilyAlert::Tamper{tamper->what}};
  if (const auto* blocked = std::get_if<EventKind::BlockedAttempts>(&kind.value))
    return FamilyAlert{FamilyAlert::BlockedSites{blocked->count}};
  if (const auto* grant = std::get_if<EventKind::LocalGrant>(&kind.value))
    return FamilyAlert{FamilyAlert::Granted{grant->what}};
  return std::nullopt;
}

}  // namespace

std::optional<Role> my_role(Core& core) {
  auto state = core.lock();
  const Member* member = own_member_of(*state);
  if (member == nullptr)
    return std::nullopt;
  return member->role;
}

uint8_t handle_my_role(Core& core) {
  const auto role = my_role(core);
  return role ? static_cast<uint8_t>(*role) : kNoRole;
}

// The content check needs no state, so it runs before the lock is taken.
CoreResult<std::string> family_request(Core& core, int64_t now, RequestKind what) {
  auto request = checked_request(std::move(what));
  if (!request)
    return fail(request.error());
  auto state = core.lock();
  const Member* member = own_member_of(*state);
  if (member == nullptr || member->role != Role::kMinor)
    return fail(CoreError::protocol("only the minor makes requests"));
  // Counted under the same lock as the append, so two callers cannot both take the last place:
  // with 4 pending the request is filed, with 5 it is refused. The list function is used because
  // pending_requests would lock again.
  if (pending_requests_list(events_in_order(state->log)).size() >= kMaxPendingRequests)
    return fail(denied(DeniedReason::kTooManyRequests));
  std::string request_id = new_request_id();
  auto appended =
      append_own_event(*state, now, EventKind{EventKind::Request{request_id, std::move(*request)}});
  if (!appended)
    return fail(appended.error());
  return request_id;
}

// Two passes, so a decision counts even when it stands before its request in the order. With
// requests a and b and a decision on a, only b is returned.
std::vector<PendingRequest> pending_requests_list(const std::vector<RuleInput>& inputs) {
  std::set<std::string, std::less<>> answered;
  for (const RuleInput& input : inputs) {
    if (const auto* decision = std::get_if<EventKind::Decision>(&input.kind.value))
      answered.insert(decision->request_id);
  }
  std::vector<PendingRequest> pending;
  for (const RuleInput& input : inputs) {
    const auto* request = std::get_if<EventKind::Request>(&input.kind.value);
    if (request != nullptr && !answered.contains(request->request_id))
      pending.push_back({request->request_id, request->what, input.at_ms});
  }
  return pending;
}

std::vector<PendingRequest> pending_requests(Core& core) {
  auto state = core.lock();
  return pending_requests_list(events_in_order(state->log));
}

std::vector<FamilyAlertView> family_alerts(Core& core, int64_t now) {
  auto state = core.lock();
  // Saturating, so an extreme `now` cannot wrap the window's start round to a late time.
  const int64_t from = sat_sub(now, kFamilyWindowMs);
  std::vector<FamilyAlertView> alerts;
  for (const AcceptedEvent* entry : accepted_in_order(state->log)) {
    const EventBody& body = entry->second.body;
    // An event exactly at the start is kept. Older ones are skipped rather than ending the loop,
    // so the filter does not rely on the order being by time.
    if (body.at_ms < from)
      continue;
    auto alert = alert_of(body.kind);
    // Looked up in the present member list: events of a device no longer listed are dropped, and
    // the label shown is the current one.
    const Member* author = find_member(state->log.members, body.author);
    if (alert && author != nullptr)
      alerts.push_back({body.at_ms, std::move(*alert), author->label});
  }
  std::reverse(alerts.begin(), alerts.end());
  return alerts;
}


std::vector<DeviceSeen> devices_seen(Core& core, int64_t now) {
  auto state = core.lock();
  const auto stats = devices_seen_stats(state->log, now);
  const std::string me = state->keys.device_id();
  std::vector<DeviceSeen> devices;
  for (const Member& member : state->log.members) {
    if (member.role == Role::kTrustedContact)
      continue;
    // A member without an entry in the stats is still listed, with the default activity.
    DeviceActivity activity;
    if (const auto found = stats.find(member.device_id); found != stats.end())
      activity = found->second;
    devices.push_back({member.device_id, member.label, activity.last_seen_ms,
                       activity.longest_gap_ms, member.device_id == me});
  }
  return devices;
}

}  // namespace tarnwick_core
