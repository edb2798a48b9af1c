// One round of replication from this device's side: it dials, one after the
// other, every device of the profile whose address is known, exchanges
// events with each, ingests what each sent and keeps each member's signed
// time as a sample. Then it re-anchors the trusted clock on the fresh
// samples and its own clock, records one tamper event when the clock is off
// by more than the skew limit, notes member devices that have been silent
// too long (on an owner's or guardian's device) and prunes old events and
// delivered notices from the store.
//
// Only the sync thread calls it; it blocks that thread for the round. The
// state lock is taken for single steps and never across an exchange.
#ifndef TARNWICK_CORE_NET_SYNC_ROUND_H_
#define TARNWICK_CORE_NET_SYNC_ROUND_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/base/error.h"
#include "core/state/core.h"

namespace tarnwick_core {

inline constexpr int64_t kSampleFreshnessMs = 86'399'999;
inline constexpr int64_t kClockSkewLimitMs = 300'000;
inline constexpr int64_t kUnseenLimitMs = 259'200'000;
inline constexpr int64_t kGapLimitMs = 86'400'000;
inline constexpr int64_t kRetentionMs = 7'776'000'000;

// The number of peers with which an exchange completed, or the first error
// that ended the round ("no profile" on a device without one). `wall_ms` is
// the wall clock (ms since 1970) and `tick_ms` the monotonic tick count,
// both read just before the call.
CoreResult<uint32_t> sync_round(const std::shared_ptr<Core>& core, int64_t wall_ms,
                                int64_t tick_ms);

// The parts of the round's end, under the caller's state lock, for the
// round's wall and tick readings at its end. Each fails only with the
// store's error.
void reanchor(CoreState& state, int64_t wall_now, int64_t tick_now);
CoreResult<void> check_clock_skew(CoreState& state, int64_t wall_now, int64_t trusted_now);
CoreResult<void> note_silent_devices(CoreState& state, int64_t trusted_now);
CoreResult<void> prune_store(CoreState& state, int64_t trusted_now);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_NET_SYNC_ROUND_H_
