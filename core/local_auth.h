// Which local secrets are in force, and whether a local authorization is
// valid. Secrets arrive only as events (secret_set, recovery_code_set,
// local_reset_started), so everything here folds the ordered rule inputs; it
// is pure and safe from any thread.
#ifndef TARNWICK_CORE_LOCAL_AUTH_H_
#define TARNWICK_CORE_LOCAL_AUTH_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/event_log.h"
#include "core/events.h"

namespace tarnwick_core {

// How long a local authorization lasts.
inline constexpr int64_t kLocalAuthMs = 300'000;
// How long a local reset waits before the owner's secrets are dropped.
inline constexpr int64_t kLocalResetDelayMs = 259'200'000;

// The secrets in force at one moment.
struct LocalSecrets {
  std::optional<int64_t> reset_at_ms;  // when a pending local reset takes effect
  std::optional<std::string> recovery_code;
  // PHC strings by factor, then holder (owner before guardian).
  std::map<std::pair<AuthFactor, SecretHolder>, std::string> secrets;
};

// Folds the inputs (in rule order) at or before `t_ms`.
LocalSecrets build_local_secrets(const std::vector<RuleInput>& inputs, int64_t t_ms);

// The configured methods, in their order, that can be used: biometric, or a
// factor with an owner-held secret.
std::vector<AuthFactor> usable_auth_methods(const LocalSecrets& secrets,
                                            const std::vector<AuthFactor>& configured);

// True when no configured method is usable, or the last local
// authorization (`local_auth_at`) lies within the last five minutes.
bool local_auth_valid(const std::optional<int64_t>& local_auth_at,
                      const std::vector<AuthFactor>& configured,
                      const std::vector<RuleInput>& inputs, int64_t now_ms);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_LOCAL_AUTH_H_
