/*
 * Replays secret events up to a given moment and derives from the result which factors are usable
 * and whether an earlier authorization still counts. Nothing is cached: each validity check folds
 * the inputs again.
 */
#include "core/local_auth.h"

#include "core/saturating.h"

namespace tarnwick_core {
namespace {

void drop_owner_secrets(LocalSecrets& secrets) {
  std::erase_if(secrets.secrets,
                [](const auto& entry) { return entry.first.second == SecretHolder::kOwner; });
}

}  // namespace

LocalSecrets build_local_secrets(const std::vector<RuleInput>& inputs, int64_t t_ms) {
  LocalSecrets secrets;
  for (const RuleInput& input : inputs) {
    if (input.at_ms > t_ms)
      continue;
    if (const auto* set = std::get_if<EventKind::SecretSet>(&input.kind.value)) {
      secrets.secrets[{set->factor, set->holder}] = set->phc;
    } else if (const auto* code = std::get_if<EventKind::RecoveryCodeSet>(&input.kind.value)) {
      secrets.recovery_code = code->phc;
    } else if (std::holds_alternative<EventKind::LocalResetStarted>(input.kind.value)) {
      // A reset at 1,000 takes effect at 259,201,000; one millisecond earlier it is only pending.
      // The drop happens while the fold stands at the reset event, so secrets set by later inputs
      // survive it, as do guardian secrets and the recovery code.
      const int64_t takes_effect = sat_add(input.at_ms, kLocalResetDelayMs);
      if (t_ms >= takes_effect) {
        drop_owner_secrets(secrets);
        secrets.reset_at_ms.reset();
      } else {
        secrets.reset_at_ms = takes_effect;
      }
    }
  }
  return secrets;
}

std::vector<AuthFactor> usable_auth_methods(const LocalSecrets& secrets,
                                            const std::vector<AuthFactor>& configured) {
  std::vector<AuthFactor> usable;
  for (AuthFactor factor : configured) {
    if (factor == AuthFactor::kBiometric ||
        secrets.secrets.contains({factor, SecretHolder::kOwner}))
      usable.push_back(factor);
  }
  return usable;
}

bool local_auth_valid(const std::optional<int64_t>& local_auth_at,
                      const std::vector<AuthFactor>& configured,
                      const std::vector<RuleInput>& inputs, int64_t now_ms) {
  if (usable_auth_methods(build_local_secrets(inputs, now_ms), configured).empty())
    return true;
  // An authorization at 1,000 holds up to 300,999 and ends at 301,000. One stamped after now_ms
  // does not count.
  return local_auth_at && *local_auth_at <= now_ms &&
         now_ms < sat_add(*local_auth_at, kLocalAuthMs);
}

}  // namespace tarnwick_core
