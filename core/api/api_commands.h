// The commands that the command API dispatches to the local-secret, family
// and pairing modules: one function per command, each taking the request's
// values and returning the whole reply.
#ifndef TARNWICK_CORE_API_API_COMMANDS_H_
#define TARNWICK_CORE_API_API_COMMANDS_H_

#include <cstdint>
#include <memory>

#include "core/api/api_records.h"
#include "core/state/core.h"

namespace tarnwick_core {

// The clock reading of one request.
struct CommandTime {
  int64_t now_ms = 0;
  int32_t utc_offset_min = 0;
};

// Local secrets and local authorization. The typed secret is wiped from
// the request.
Response run_check_secret(Request::CheckSecret& request);
Response run_set_secret(Core& core, CommandTime time, Request::SetSecret& request);
Response run_auth_state(Core& core, CommandTime time);
Response run_authorize_local(Core& core, CommandTime time, Request::AuthorizeLocal& request);
Response run_lock_settings(Core& core);

// The family: roles, requests, alerts and device activity.
Response run_devices_seen(Core& core, CommandTime time);
Response run_my_role(Core& core);
Response run_family_request(Core& core, CommandTime time, Request::FamilyRequest& request);
Response run_pending_requests(Core& core);
Response run_family_alerts(Core& core, CommandTime time);

// Pairing with the profile's other devices.
Response run_pairing_offer(const std::shared_ptr<Core>& core);
Response run_pairing_poll(Core& core);
Response run_pairing_confirm(Core& core, CommandTime time);
Response run_pairing_cancel(Core& core);
Response run_pairing_join(Core& core, const Request::PairingJoin& request);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_API_API_COMMANDS_H_
