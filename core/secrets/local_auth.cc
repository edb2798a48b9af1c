/*
 * Decides whether a recent authorization still counts, records new owner secrets, and slows down
 * repeated wrong attempts. Setting a secret, authorizing and reporting the state all rebuild the
 * configuration in force and the secrets from the log while they hold the state lock. Slow hashing
 * and verifying sit between two separate holds of that lock, so what they need is copied out
 * first. A wrong attempt raises a stored count, which sets how long further attempts are refused;
 * a right one stamps `local_auth_at`, which `local_auth_valid` later compares with the clock.
 */
#include "core/secrets/local_auth.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "core/state/append.h"
#include "core/log/authorization.h"
#include "core/base/saturating.h"
#include "core/secrets/secret_hash.h"
#include "core/rules/timeline.h"

namespace tarnwick_core {
namespace {

constexpr uint32_t kFailuresWithoutLock = 4;
constexpr int64_t kFirstLockMs = 30'000;
// 30,000 ms doubled seven times is 3,840,000 ms, already above `kMaxLockMs`, so more doublings
// would change nothing. The bound also keeps the shift in `lock_time_ms` from overflowing at huge
// counts.
constexpr uint32_t kMaxLockDoublings = 7;
constexpr int64_t kMaxLockMs = 3'600'000;
constexpr int64_t kMinuteMs = 60'000;

// How long a run of `failures` wrong attempts locks verification.
int64_t lock_time_ms(uint32_t failures) {
  if (failures <= kFailuresWithoutLock)
    return 0;
  // The early return above keeps this unsigned subtraction from wrapping. Five failures give 0
  // doublings and 30 seconds, six give one minute, eleven give 32 minutes, and twelve or more
  // reach the cap of one hour.
  const uint32_t doublings = std::min(failures - kFailuresWithoutLock - 1, kMaxLockDoublings);
  return std::min(kFirstLockMs << doublings, kMaxLockMs);
}

// The remaining lock in whole minutes, rounded up, as a cooldown can hold it.
uint16_t remaining_minutes(int64_t locked_until, int64_t now) {
  // Adding one millisecond less than a minute before dividing rounds up: 30,000 ms left gives 1
  // and 60,001 ms gives 2. A running lock is therefore never reported as zero minutes.
  const int64_t minutes = sat_add(sat_sub(locked_until, now), kMinuteMs - 1) / kMinuteMs;
  return static_cast<uint16_t>(std::min<int64_t>(minutes, std::numeric_limits<uint16_t>::max()));
}

// The configuration in force at `now` as the log gives it; null when none is.
std::optional<Config> config_in_force_at(const CoreState& state,
                                         const std::vector<RuleInput>& inputs, int64_t now,
                                         int32_t offset_minutes) {
  const ConfigTimeline timeline =
      build_config_timeline(inputs, is_family_profile(state.log.members), offset_minutes);
  const Config* config = config_in_force(timeline, now);
  // Returns a copy, because `config` points into the local timeline, which is gone after the
  // return.
  return config ? std::optional<Config>(*config) : std::nullopt;
}

// With no configuration in force the list is empty, so no method is usable and `local_auth_valid`
// asks for nothing.
std::vector<AuthFactor> configured_methods(const std::optional<Config>& config) {
  return config ? config->auth.local : std::vector<AuthFactor>{};
}

// A device that is not among the members is refused too, not just guardians and trusted contacts.
bool may_hold_own_secret(const CoreState& state) {
  const Member* member = find_member(state.log.members, state.keys.device_id());
  return member != nullptr && member->role != Role::kGuardian &&
         member->role != Role::kTrustedContact;
}

// Works on its own copy and appends at the end, so the order of the existing methods stays and a
// factor already listed is not repeated.
Config with_method(Config config, AuthFactor factor) {
  auto& local = config.auth.local;
  if (std::find(local.begin(), local.end(), factor) == local.end())
    local.push_back(factor);
  return config;
}

// Whether appending `changes` now keeps every one after the first at the
// start it asks for.
bool changes_keep_their_starts(const CoreState& state, const std::vector<RuleInput>& inputs,
                               const std::vector<EventKind::ConfigChanged>& changes, int64_t now,
                               int32_t offset_minutes) {
  std::vector<RuleInput> after = inputs;
  // The trial events get a moment no earlier than the newest one in the log, so they can go at the
  // end of the inputs without breaking their order, even when the clock is behind the log.
  const int64_t at_ms = std::max(now, latest_at_ms(state.log));
  for (const auto& change : changes)
    after.push_back({EventKind{change}, at_ms, false});
  const ConfigTimeline timeline =
      build_config_timeline(after, is_family_profile(state.log.members), offset_minutes);
  // Skipping the first element needs a list that is not empty; `configure_method` puts the change
  // for the present there. For the others, both start and configuration must match, since a change
  // that was dropped or moved to a later wake would break what the user was told.
  return std::all_of(changes.begin() + 1, changes.end(), [&](const auto& change) {
    return std::any_of(timeline.begin(), timeline.end(), [&](const TimelineEntry& entry) {
      return entry.start_ms == change.effective_from_ms && entry.config == change.config;
    });
  });
}

// Adds `factor` to the methods of the configuration in force, so that the
// secret just set protects the settings from now on. That change is
// stricter and so applies at once, which drops whatever was scheduled after
// it; a laxer change the user was told takes effect later is therefore
// written again with the factor, from its own start. Where such a change
// cannot pass again (it needed a contact's approval, or a guardian's hand),
// the method is not added: the change the user was promised stands, and the
// contact or guardian still guards relaxing.
CoreResult<void> configure_method(CoreState& state, int64_t now, int32_t offset_minutes,
                                  AuthFactor factor) {
  const auto& inputs = events_in_order(state.log);
  const ConfigTimeline timeline =
      build_config_timeline(inputs, is_family_profile(state.log.members), offset_minutes);
  const Config* in_force = config_in_force(timeline, now);
  if (!in_force)
    return {};
  const auto& local = in_force->auth.local;
  if (std::find(local.begin(), local.end(), factor) != local.end())
    return {};
  // All changes are built before the first append, from one view of the timeline. With
  // configuration A in force, B scheduled for 5,000 and `now` at 1,000, the list is A with the
  // factor at 1,000, then B with the factor at 5,000.
  std::vector<EventKind::ConfigChanged> changes{{with_method(*in_force, factor), now}};
  for (const TimelineEntry& entry : timeline) {
    if (entry.start_ms > now)
      changes.push_back({with_method(entry.config, factor), entry.start_ms});
  }
  // A list of one has no scheduled change to preserve, so the trial rebuild is skipped.
  if (changes.size() > 1 && !changes_keep_their_starts(state, inputs, changes, now, offset_minutes))
    return {};
  for (auto& change : changes) {
    if (auto appended = append_own_event(state, now, EventKind{std::move(change)}); !appended)
      return appended;
  }
  return {};
}

// The owner's PHC string of `factor`, when it is usable; otherwise the
// refusal method_not_set.
CoreResult<std::string> usable_owner_secret(const CoreState& state, int64_t now,
                                            int32_t offset_minutes, AuthFactor factor) {
  const auto& inputs = events_in_order(state.log);
  const auto configured =
      configured_methods(config_in_force_at(state, inputs, now, offset_minutes));
  const LocalSecrets secrets = build_local_secrets(inputs, now);
  const auto usable = usable_auth_methods(secrets, configured);
  const std::string* phc = secrets.owner_secret(factor);
  // A stored secret is not enough: its factor must also be among the configured methods. Without a
  // configuration in force, every factor is refused here.
  if (phc == nullptr || std::find(usable.begin(), usable.end(), factor) == usable.end())
    return fail(denied(DeniedReason::kMethodNotSet));
  // The copy outlives `secrets`, so the caller can verify against it after releasing the state
  // lock.
  return *phc;
}

}  // namespace

bool local_auth_valid(const std::optional<int64_t>& local_auth_at,
                      const std::vector<AuthFactor>& configured,
                      const std::vector<RuleInput>& inputs, int64_t now) {
  // This is what lets the first secret be set on a device where nobody could authorize yet.
  if (usable_auth_methods(build_local_secrets(inputs, now), configured).empty())
    return true;
  // The end is exclusive: an authorization at 1,000,000 holds through 1,299,999. One that lies
  // after `now`, as when the clock was set back, does not count.
  return local_auth_at && *local_auth_at <= now && now < sat_add(*local_auth_at, kLocalAuthMs);
}

int64_t meta_get_number(Store& store, std::string_view key) {
  const auto value = store.meta_get(key);
  if (!value || !*value)
    return 0;
  std::string_view text = **value;
  // `std::from_chars` takes a minus sign but no plus sign, so one plus is dropped here. In "+-5"
  // it stays, which makes the parse fail instead of reading -5.
  if (text.starts_with('+') && !text.starts_with("+-"))
    text.remove_prefix(1);
  int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Digits followed by other text, such as "7x", are rejected as a whole and not read as 7.
  if (error != std::errc() || end != text.data() + text.size())
    return 0;
  return number;
}

CoreResult<void> record_auth_attempt(Store& store, int64_t now, bool correct) {
  // Only the count is cleared. The stored lock moment may stay, because `authorize_local` gets
  // here only once it has passed.
  if (correct)
    return store.meta_set(kAuthFailuresKey, "0");
  const int64_t stored = meta_get_number(store, kAuthFailuresKey);
  uint32_t failures = stored < 0 || stored > std::numeric_limits<uint32_t>::max()
                          ? 0
                          : static_cast<uint32_t>(stored);
  // The count stops at its maximum; wrapping to 0 would end the lockout.
  if (failures < std::numeric_limits<uint32_t>::max())
    ++failures;
  if (auto written = store.meta_set(kAuthFailuresKey, std::to_string(failures)); !written)
    return written;
  // For the first four failures the lock time is 0, so the stored moment equals `now` and the next
  // attempt is not held back.
  const int64_t locked_until = sat_add(now, lock_time_ms(failures));
  if (auto written = store.meta_set(kAuthLockedUntilKey, std::to_string(locked_until)); !written)
    return written;
  return fail(denied(DeniedReason::kWrongSecret));
}

CoreResult<void> check_secret(AuthFactor factor, const SecretBytes& secret) {
  if (const auto reason = secret_strength(factor, as_text(secret)))
    return fail(denied(*reason));
  return {};
}

CoreResult<void> set_secret(Core& core, int64_t now, int32_t offset_minutes, AuthFactor factor,
                            const SecretBytes& secret) {
  // Strength is tested first, so a weak secret is refused without taking the lock or spending time
  // on a hash.
  if (auto strong = check_secret(factor, secret); !strong)
    return strong;
  {
    auto state = core.lock();
    if (!may_hold_own_secret(*state))
      return fail(CoreError::protocol("invalid secret holder for this device"));
    const auto& inputs = events_in_order(state->log);
    const auto configured =
        configured_methods(config_in_force_at(*state, inputs, now, offset_minutes));
    if (!local_auth_valid(state->local_auth_at, configured, inputs, now))
      return fail(denied(DeniedReason::kAuthRequired));
  }
  auto phc = hash_secret(factor, as_text(secret));
  if (!phc)
    return fail(phc.error());

  auto state = core.lock();
  // The secret is appended before its method is configured, so the configuration does not name a
  // factor that has no secret yet.
  auto appended = append_own_event(
      *state, now, EventKind{EventKind::SecretSet{factor, SecretHolder::kOwner, std::move(*phc)}});
  if (!appended)
    return appended;
  if (auto configured = configure_method(*state, now, offset_minutes, factor); !configured)
    return configured;
  // Whoever just chose the secret counts as authorized and need not type it again at once.
  state->local_auth_at = now;
  return {};
}

AuthState auth_state(Core& core, int64_t now, int32_t offset_minutes) {
  // One hold of the lock covers the whole reply, so its fields all describe the same state.
  auto state = core.lock();
  const auto& inputs = events_in_order(state->log);
  const auto config = config_in_force_at(*state, inputs, now, offset_minutes);
  const LocalSecrets secrets = build_local_secrets(inputs, now);
  const int64_t locked_until = meta_get_number(state->store, kAuthLockedUntilKey);

  AuthState auth;
  auth.methods = configured_methods(config);
  auth.usable = usable_auth_methods(secrets, auth.methods);
  auth.guardian_methods = secrets.guardian_methods();
  auth.locked_until_ms = locked_until > now ? locked_until : 0;
  auth.reset_at_ms = secrets.reset_at_ms;
  auth.has_recovery_code = secrets.recovery_code.has_value();
  auth.contact_required = config && config->auth.contact_required;
  auth.contacts = static_cast<uint32_t>(
      std::count_if(state->log.members.begin(), state->log.members.end(),
                    [](const Member& member) { return member.role == Role::kTrustedContact; }));
  // Also true when no configured method is usable, so it does not prove that someone typed a
  // secret.
  auth.unlocked = local_auth_valid(state->local_auth_at, auth.methods, inputs, now);
  return auth;
}

CoreResult<void> authorize_local(Core& core, int64_t now, int32_t offset_minutes, AuthFactor factor,
                                 const SecretBytes& secret) {
  // Taken before the state lock and held to the end, so parallel attempts run one by one.
  // Otherwise several guesses could pass the lock check before the first failure is counted.
  std::lock_guard attempt(core.auth_attempt_mutex());
  CoreResult<std::string> phc;
  {
    auto state = core.lock();
    const int64_t locked_until = meta_get_number(state->store, kAuthLockedUntilKey);
    // This refusal and the one for a method that is not set return before anything is recorded, so
    // they neither raise the count nor extend the lock.
    if (now < locked_until)
      return fail(denied({DeniedReason::kLocked, remaining_minutes(locked_until, now)}));
    phc = usable_owner_secret(*state, now, offset_minutes, factor);
    if (!phc)
      return fail(phc.error());
  }
  // Runs without the state lock, so other commands need not wait for the slow hash. Biometric has
  // no typed text and is never correct here.
  const bool correct =
      factor != AuthFactor::kBiometric && verify_secret(factor, as_text(secret), *phc);

  auto state = core.lock();
  // A wrong secret comes back as an error even when it was recorded properly, so this return also
  // keeps `local_auth_at` from being set.
  if (auto recorded = record_auth_attempt(state->store, now, correct); !recorded)
    return recorded;
  state->local_auth_at = now;
  return {};
}

void lock_settings(Core& core) {
  // The failure count and any running lockout stay as they are.
  core.lock()->local_auth_at.reset();
}

}  // namespace tarnwick_core
