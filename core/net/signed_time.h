// A device's signed time: the trusted time it puts in every hello, signed
// with its device key, and the check a receiver makes with the sender's
// device id. Neither function takes a lock or keeps state.
#ifndef TARNWICK_CORE_NET_SIGNED_TIME_H_
#define TARNWICK_CORE_NET_SIGNED_TIME_H_

#include <cstdint>
#include <string_view>

#include "core/crypto/crypto.h"
#include "proto/msg.h"

namespace tarnwick_core {

using tarnwick_proto::SignedTime;

// Signs `unix_ms` (any value, 0 and negative included) with the device key.
SignedTime sign_time(const crypto::Ed25519Signer& signer, int64_t unix_ms);

// True only for a positive time whose signature, 64 bytes of hex, verifies
// strictly under `device_id` (32 bytes of hex forming an Ed25519 key).
// Hex of either case is accepted.
bool verify_signed_time(const SignedTime& time, std::string_view device_id);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_NET_SIGNED_TIME_H_
