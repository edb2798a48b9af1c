// How this device writes to the profile's log: it numbers, stamps and signs
// a new event of its own, checks it with the same authorization every
// received event passes, and stores it.
#ifndef TARNWICK_CORE_STATE_APPEND_H_
#define TARNWICK_CORE_STATE_APPEND_H_

#include <cstdint>

#include "core/base/error.h"
#include "core/records/events.h"
#include "core/state/core.h"

namespace tarnwick_core {

// A clock this far behind the newest event of the log or more is recorded
// as a tamper before the append.
inline constexpr int64_t kClockBehindLimitMs = 300'001;

// Appends `kind` at the trusted time `now`; never earlier than the newest
// accepted event. The caller holds the state lock. Protocol when the event
// is refused, Storage when storing fails; either way the event takes no
// effect (a tamper event that a clock far behind the log made come first
// stays when it was stored).
CoreResult<void> append_own_event(CoreState& state, int64_t now, EventKind kind);

// Takes the state lock and appends a heartbeat at `now`.
CoreResult<void> record_heartbeat(Core& core, int64_t now);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_STATE_APPEND_H_
