// The local secrets of the profile (PIN, password, pattern, held by the
// device's owner or by a guardian), the recovery code and a pending local
// reset, as the log gives them at one moment; which configured methods they
// make usable; and the strength rules a new secret must pass.
//
// Secrets live only in the log, as `secret_set` events carrying PHC strings:
// nothing here is stored or cached, every caller folds the log again. All
// functions are pure; any thread may call them.
#ifndef TARNWICK_CORE_SECRETS_LOCAL_SECRETS_H_
#define TARNWICK_CORE_SECRETS_LOCAL_SECRETS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/config.h"
#include "core/base/error.h"
#include "core/log/event_log.h"
#include "core/records/events.h"

namespace tarnwick_core {

// How long after a `local_reset_started` event the owner's secrets go.
inline constexpr int64_t kLocalResetDelayMs = 259'200'000;

// The secrets in force at one moment.
struct LocalSecrets {
  std::optional<int64_t> reset_at_ms;        // when a pending local reset takes effect
  std::optional<std::string> recovery_code;  // PHC string of the latest recovery code
  // PHC strings by factor, then holder (owner before guardian).
  std::map<std::pair<AuthFactor, SecretHolder>, std::string> secrets;

  // The PHC string of the owner's secret of `factor`, or null.
  const std::string* owner_secret(AuthFactor factor) const;
  // Every factor that has a guardian-held secret, in factor order.
  std::vector<AuthFactor> guardian_methods() const;
};

// Folds the rule inputs (in rule order) up to and including time `t`.
LocalSecrets build_local_secrets(const std::vector<RuleInput>& inputs, int64_t t);

// The configured methods, in their order and with their repeats, that can be
// used here: biometric, and every factor the owner holds a secret of.
std::vector<AuthFactor> usable_auth_methods(const LocalSecrets& secrets,
                                            const std::vector<AuthFactor>& configured);

// Nothing when `secret` is strong enough for `factor`, else why not:
// weak_pin, easy_pin, weak_password, weak_pattern, or method_not_set for
// biometric, which has no typed secret.
std::optional<DeniedReason> secret_strength(AuthFactor factor, std::string_view secret);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_SECRETS_LOCAL_SECRETS_H_
