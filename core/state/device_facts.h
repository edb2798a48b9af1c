// What the store and the member list say about this device's place in the
// profile, read by the commands and by the peer network alike. The caller
// holds the state lock.
#ifndef TARNWICK_CORE_STATE_DEVICE_FACTS_H_
#define TARNWICK_CORE_STATE_DEVICE_FACTS_H_

#include <string_view>

#include "core/state/core.h"

namespace tarnwick_core {

// Meta keys: the profile id (the genesis author's device id) and the
// time-source mark.
inline constexpr std::string_view kGenesisAuthorKey = "genesis_author";
inline constexpr std::string_view kTimeSourceKey = "time_source";

// True when meta "time_source" is exactly "1"; a failed read counts as no.
bool time_source_enabled(CoreState& state);

// True when the store marks this device as a contact channel, or this
// device is a member with the role trusted_contact.
bool is_contact_device(CoreState& state);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_STATE_DEVICE_FACTS_H_
