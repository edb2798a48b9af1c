// Local authorization: the PIN, password or pattern typed on this device
// that unlocks relaxing the rules and erasing the device for five minutes,
// the growing lockout after wrong attempts, and the commands around them.
//
// Once the owner holds a secret of a configured method, set_config and
// erase_all need local_auth_valid. The failure count and the lock moment are
// kept in the store's meta table (they survive restarts); the moment of the
// last authorization is kept in memory only.
//
// Typed secrets arrive in zeroing buffers and are never copied out of them.
// The Argon2id work of set_secret and authorize_local runs outside the state
// lock; authorize_local holds the core's attempt lock around its whole
// check-verify-record sequence.
#ifndef TARNWICK_CORE_SECRETS_LOCAL_AUTH_H_
#define TARNWICK_CORE_SECRETS_LOCAL_AUTH_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/records/config.h"
#include "core/state/core.h"
#include "core/base/error.h"
#include "core/log/event_log.h"
#include "core/json/json.h"
#include "core/secrets/local_secrets.h"
#include "core/crypto/secret_bytes.h"
#include "core/log/store.h"

namespace tarnwick_core {

// How long a local authorization lasts.
inline constexpr int64_t kLocalAuthMs = 300'000;

inline constexpr std::string_view kAuthFailuresKey = "auth_failures";
inline constexpr std::string_view kAuthLockedUntilKey = "auth_locked_until";

// The reply of auth_state.
struct AuthState {
  std::vector<AuthFactor> methods;           // configured, as the configuration lists them
  std::vector<AuthFactor> usable;            // those usable here
  std::vector<AuthFactor> guardian_methods;  // factors with a guardian-held secret
  int64_t locked_until_ms = 0;               // 0 unless a lockout is running
  std::optional<int64_t> reset_at_ms;        // when a pending local reset takes effect
  bool has_recovery_code = false;
  bool contact_required = false;
  uint32_t contacts = 0;  // members that are trusted contacts
  bool unlocked = false;
  bool operator==(const AuthState&) const = default;
};

// True when no configured method is usable at `now`, or when the last local
// authorization (`local_auth_at` of the core state) lies within the five
// minutes up to `now`. `configured` is the `local` list of the configuration
// in force; `inputs` the rule inputs in rule order.
bool local_auth_valid(const std::optional<int64_t>& local_auth_at,
                      const std::vector<AuthFactor>& configured,
                      const std::vector<RuleInput>& inputs, int64_t now);

// A meta value read as a signed decimal number; missing, unreadable,
// malformed and overflowing values all read as 0.
int64_t meta_get_number(Store& store, std::string_view key);

// Counts one verification at `now`. Correct: the failure count returns to 0.
// Wrong: the count grows and the lock moment is moved to `now` plus the
// lock time of the new count, and the result is the refusal wrong_secret.
// Storage when a meta write fails.
CoreResult<void> record_auth_attempt(Store& store, int64_t now, bool correct);

// The commands. Refusals and errors are those of the command API.
CoreResult<void> check_secret(AuthFactor factor, const SecretBytes& secret);
CoreResult<void> set_secret(Core& core, int64_t now, int32_t offset_minutes, AuthFactor factor,
                            const SecretBytes& secret);
AuthState auth_state(Core& core, int64_t now, int32_t offset_minutes);
CoreResult<void> authorize_local(Core& core, int64_t now, int32_t offset_minutes, AuthFactor factor,
                                 const SecretBytes& secret);
void lock_settings(Core& core);

}  // namespace tarnwick_core

namespace tarnwick_core::json {

template <>
struct Describe<AuthState> {
  static constexpr std::string_view name = "AuthState";
  static constexpr auto fields = std::tuple{
      required("methods", &AuthState::methods),
      required("usable", &AuthState::usable),
      required("guardian_methods", &AuthState::guardian_methods),
      required("locked_until_ms", &AuthState::locked_until_ms),
      nullable("reset_at_ms", &AuthState::reset_at_ms),
      required("has_recovery_code", &AuthState::has_recovery_code),
      required("contact_required", &AuthState::contact_required),
      required("contacts", &AuthState::contacts),
      required("unlocked", &AuthState::unlocked),
  };
};

}  // namespace tarnwick_core::json

#endif  // TARNWICK_CORE_SECRETS_LOCAL_AUTH_H_
