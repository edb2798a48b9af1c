/*
 * Answers yes-or-no questions about this device from its meta entries, falling back on the member
 * list for one.
 */
#include "core/state/device_facts.h"

#include "core/log/authorization.h"

namespace tarnwick_core {

bool time_source_enabled(CoreState& state) {
  const auto value = state.store.meta_get(kTimeSourceKey);
  return value && *value && **value == "1";
}

bool is_contact_device(CoreState& state) {
  const auto kind = state.store.meta_get("kind");
  // A failed or absent read falls through to the membership check.
  if (kind && *kind && **kind == "contact")
    return true;
  return has_member_with_role(state.log.members, state.keys.device_id(), Role::kTrustedContact);
}

}  // namespace tarnwick_core
