// Argon2id hashing of the secrets typed on this device (PIN, password,
// pattern), kept as PHC strings: "$argon2id$v=19$m=...,t=...,p=...$salt$hash".
//
// Verification recomputes the hash with the algorithm, version, memory,
// passes, lanes and salt that the stored string names, so strings made by
// other devices with other costs still verify. Both functions are safe from
// any thread and take no lock: the caller must not hold the core's state
// lock while they run (one call costs tens to hundreds of milliseconds).
#ifndef TARNWICK_CORE_SECRETS_SECRET_HASH_H_
#define TARNWICK_CORE_SECRETS_SECRET_HASH_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/records/config.h"

namespace tarnwick_core {

// The cost of one Argon2id computation.
struct Argon2Cost {
  uint32_t memory_kib = 0;
  uint32_t iterations = 0;
  uint32_t lanes = 0;
};

// The cost of every secret this device hashes: 64 MiB, 3 passes, 1 lane.
inline constexpr Argon2Cost kSecretHashCost{65'536, 3, 1};

// The largest cost a PHC string may name to be computed at all. Strings
// arrive in replicated events, so without a cap a member device could make
// every other device allocate and compute without bound.
inline constexpr Argon2Cost kMaxVerifyCost{1'048'576, 64, 16};

// True when `phc` names a cost (memory, passes, lanes) within kMaxVerifyCost.
bool within_verify_cap(std::string_view phc);

// The PHC string of `secret` under `factor`, with a fresh 16-byte salt and a
// 32-byte hash. Crypto with the hashing library's text when it fails.
CoreResult<std::string> hash_secret(AuthFactor factor, std::string_view secret,
                                    const Argon2Cost& cost = kSecretHashCost);

// True when `secret` under `factor` gives the hash of `phc`. An empty or
// unreadable PHC string, one whose cost exceeds kMaxVerifyCost (never
// computed), and any failure to compute, give false.
bool verify_secret(AuthFactor factor, std::string_view secret, std::string_view phc);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_SECRETS_SECRET_HASH_H_
