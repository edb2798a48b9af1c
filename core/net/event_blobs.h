// Event blobs: how one signed event travels to one member device. The
// event's JSON text is length-prefixed (4 bytes, little-endian), padded with
// zeros to the smallest of four size classes, encrypted with age to the
// receiving device's X25519 recipient and carried as standard base64.
//
// encode_event_blobs touches no shared state. ingest_events opens what one
// exchange received, puts the events in event order and has the log verify,
// authorize and apply them in passes, storing each new one and the notice
// it calls for; its caller holds the state lock.
#ifndef TARNWICK_CORE_NET_EVENT_BLOBS_H_
#define TARNWICK_CORE_NET_EVENT_BLOBS_H_

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/crypto/age.h"
#include "core/records/events.h"
#include "core/state/core.h"

namespace tarnwick_core {

// Padded plaintext sizes; an event text longer than the largest class less
// the 4-byte prefix is refused.
inline constexpr std::array<size_t, 4> kBlobSizeClasses{1'024, 4'096, 16'384, 65'536};
// A received ciphertext longer than this is dropped unopened.
inline constexpr size_t kMaxBlobBytes = 71'680;

// The order in which events are sent and applied: at_ms, then author (byte
// order), then seq.
bool event_order(const SignedEvent& a, const SignedEvent& b);

// One base64 blob per event, in order, all for `recipient`; or the first
// failure and no blob at all: Protocol "event too large" or Crypto.
CoreResult<std::vector<std::string>> encode_event_blobs(const std::vector<SignedEvent>& events,
                                                        const age::Recipient& recipient);

// Opens each ciphertext with this device's age identity and stores the
// events that apply. Blobs and events that fail a check are dropped without
// a trace; only a store failure ends the call (what was stored before it
// stays). Returns how many events were stored.
CoreResult<size_t> ingest_events(CoreState& state, const std::vector<crypto::Bytes>& ciphertexts);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_NET_EVENT_BLOBS_H_
