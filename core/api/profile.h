// A device's life in a profile: creating one (this device becomes its first
// member, the owner), erasing everything (store, database key and device
// identity, back to a device without a profile), the device's time-source
// mark, and the port its peer endpoint listens on.
#ifndef TARNWICK_CORE_API_PROFILE_H_
#define TARNWICK_CORE_API_PROFILE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/records/config.h"
#include "core/records/members.h"
#include "core/state/core.h"
#include "core/state/device_facts.h"

namespace tarnwick_core {

// The longest device label, in characters (not bytes).
inline constexpr size_t kMaxDeviceLabelLength = 64;

// This device as a member: its ids and age recipient, `label`, `role`, and
// whether it serves signed time. The caller holds the state lock.
Member own_member(CoreState& state, std::string label, Role role);

// Marks this device as serving signed time (meta "time_source" = "1");
// writes nothing when the mark is already there.
CoreResult<void> set_time_source(Core& core);

// Makes this device the first member of a new profile with `role`: records
// it as the genesis author and appends the member list, a fresh discovery
// key and the first configuration, all at `now_ms`. Protocol "device name
// too long" or "the profile already exists"; steps done before a failure
// stay done.
CoreResult<void> create_profile(Core& core, int64_t now_ms, std::string label, Config config,
                                Role role);

// Deletes every event, meta value and notice, re-keys the database, gives
// the device a new identity and leaves it without a profile; a listening
// peer endpoint is started again on its port. An owner needs a valid local
// authorization and no trusted-contact requirement in force; a minor is
// refused. The key store always holds a key that opens the database: the
// next key is written before the re-key and becomes the key after it.
CoreResult<void> erase_all(const std::shared_ptr<Core>& core, int64_t now_ms,
                           int32_t offset_minutes);

// The port of the listening peer endpoint, if any.
std::optional<uint16_t> listening_port(Core& core);

// Starts a listening peer endpoint on `port` unless one already listens.
// Takes the slot lock, and the state lock briefly for the endpoint key.
CoreResult<void> peer_net_start(Core& core, uint16_t port);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_API_PROFILE_H_
