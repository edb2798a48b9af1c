// Which events the device believes. apply_event checks one signed event (of
// this device or of a peer) against the membership state that the events
// accepted so far have built, and either refuses it with a fixed text or
// adds it to the log, updating members, heads, sequence gaps and the set of
// events made by guardians. Callers hold the core's state lock.
#ifndef TARNWICK_CORE_LOG_AUTHORIZATION_H_
#define TARNWICK_CORE_LOG_AUTHORIZATION_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/log/event_log.h"

namespace tarnwick_core {

enum class ApplyResult { kAccepted, kAlreadyPresent };

// Refusals are Protocol with the rule's text; a refused event leaves the log
// exactly as it was.
CoreResult<ApplyResult> apply_event(EventLog& log, SignedEvent event);

// apply_event for an event whose id is `id` and whose signature has already
// been verified (opening the core verifies stored events in parallel). The
// caller must have seen that `id` is not yet in the log.
CoreResult<ApplyResult> apply_verified_event(EventLog& log, SignedEvent event, std::string id);

// The first member with this device id, or null.
const Member* find_member(const std::vector<Member>& members, std::string_view device_id);
bool has_member(const std::vector<Member>& members, std::string_view device_id);
bool has_member_with_role(const std::vector<Member>& members, std::string_view device_id,
                          Role role);
bool is_guardian(const std::vector<Member>& members, std::string_view device_id);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_LOG_AUTHORIZATION_H_
