/*
 * Tests the rules for local secrets that need neither a core nor a store. secret_strength judges a
 * typed text, build_local_secrets folds a list of timed events into the secrets in force at a time
 * t, and usable_auth_methods filters a configured list by that result. The event tests build their
 * input with the small helpers and read the same list at neighbouring times, to pin down on which
 * side of a boundary an event starts to count.
 */
#include "core/secrets/local_secrets.h"

#include <gtest/gtest.h>

namespace tarnwick_core {
namespace {

using Factors = std::vector<AuthFactor>;
constexpr auto kPin = AuthFactor::kPin;
constexpr auto kPassword = AuthFactor::kPassword;
constexpr auto kPattern = AuthFactor::kPattern;
constexpr auto kBiometric = AuthFactor::kBiometric;
// The tests depend only on offsets from this moment, not on its value.
constexpr int64_t kT = 1'700'000'000'000;

TEST(SecretStrengthTest, Table) {
  struct Case {
    AuthFactor factor;
    std::string secret;
    // Empty means that the secret is accepted.
    std::optional<DeniedReason::Kind> refused;
  };
  // PINs need six ASCII digits, not all equal and not one run up or down; a single break is
  // enough, as in 789012, where 9 is followed by 0. Passwords need eight characters, counted as
  // characters and not bytes. Patterns need four different cells from 0 to 8. Cells are compared
  // as numbers, so +0-004-8-5 means 0-4-8-5, while 03 and 3 count as a repeat.
  const Case cases[] = {
      {kPin, "48291", DeniedReason::kWeakPin},
      {kPin, "", DeniedReason::kWeakPin},
      {kPin, "48291a", DeniedReason::kWeakPin},
      {kPin, "482 915", DeniedReason::kWeakPin},
      {kPin, "４８２９１５", DeniedReason::kWeakPin},  // full-width digits
      {kPin, "000000", DeniedReason::kEasyPin},
      {kPin, "123456", DeniedReason::kEasyPin},
      {kPin, "987654", DeniedReason::kEasyPin},
      {kPin, "0123456789", DeniedReason::kEasyPin},
      {kPin, "789012", std::nullopt},  // rises, then wraps from nine to zero
      {kPin, "135791", std::nullopt},
      {kPin, "246802", std::nullopt},
      {kPin, "482915", std::nullopt},
      {kPin, std::string(1000, '7') + "1", std::nullopt},
      {kPassword, "seven77", DeniedReason::kWeakPassword},
      {kPassword, "ñandúes", DeniedReason::kWeakPassword},  // 7 characters, 9 bytes
      {kPassword, "ñandúes!", std::nullopt},
      {kPassword, "12345678", std::nullopt},
      {kPattern, "0-1-2", DeniedReason::kWeakPattern},
      {kPattern, "0-1-2-1", DeniedReason::kWeakPattern},
      {kPattern, "0-1-2-9", DeniedReason::kWeakPattern},
      {kPattern, "0-1--2-3", DeniedReason::kWeakPattern},
      {kPattern, "0-1-2-3-", DeniedReason::kWeakPattern},
      {kPattern, "-0-1-2-3", DeniedReason::kWeakPattern},
      {kPattern, "", DeniedReason::kWeakPattern},
      {kPattern, "0-1-2-+", DeniedReason::kWeakPattern},
      {kPattern, "0-1-2-256", DeniedReason::kWeakPattern},
      {kPattern, "0-1-2--3", DeniedReason::kWeakPattern},
      {kPattern, "0-1-2-03-3", DeniedReason::kWeakPattern},  // 03 is cell 3 again
      {kPattern, "0 -1-2-3", DeniedReason::kWeakPattern},
      {kPattern, "0-4-8-5", std::nullopt},
      {kPattern, "+0-004-8-5", std::nullopt},
      {kPattern, "8-7-6-5-4-3-2-1-0", std::nullopt},
      {kBiometric, "anything at all", DeniedReason::kMethodNotSet},
  };
  for (const Case& c : cases) {
    const auto reason = secret_strength(c.factor, c.secret);
    if (c.refused) {
      // ASSERT rather than EXPECT, because the next line dereferences the reason.
      ASSERT_TRUE(reason) << c.secret;
      EXPECT_EQ(reason->kind(), *c.refused) << c.secret;
    } else {
      EXPECT_FALSE(reason) << c.secret << " refused as " << reason->text();
    }
  }
}

RuleInput input(int64_t at_ms, EventKind kind) {
  return {std::move(kind), at_ms, false};
}
RuleInput secret_set(int64_t at_ms, AuthFactor factor, SecretHolder holder, std::string phc) {
  return input(at_ms, EventKind{EventKind::SecretSet{factor, holder, std::move(phc)}});
}
RuleInput reset_started(int64_t at_ms) {
  return input(at_ms, EventKind{EventKind::LocalResetStarted{}});
}

TEST(LocalSecretsTest, LaterSecretsReplaceEarlierOnesOfTheSameFactorAndHolder) {
  // The guardian's PIN at kT + 1 stands apart from the owner's, so only "b" replaces "a".
  const std::vector<RuleInput> inputs = {
      secret_set(kT, kPin, SecretHolder::kOwner, "a"),
      secret_set(kT + 1, kPin, SecretHolder::kGuardian, "g"),
      secret_set(kT + 2, kPin, SecretHolder::kOwner, "b"),
      input(kT + 3, EventKind{EventKind::RecoveryCodeSet{"r"}}),
      secret_set(kT + 4, kPattern, SecretHolder::kOwner, "future"),
  };
  // Events at t itself count: the recovery code set at kT + 3 is present, the pattern set at kT +
  // 4 is not.
  const LocalSecrets secrets = build_local_secrets(inputs, kT + 3);
  ASSERT_NE(secrets.owner_secret(kPin), nullptr);
  EXPECT_EQ(*secrets.owner_secret(kPin), "b");
  EXPECT_EQ(secrets.owner_secret(kPattern), nullptr) << "set after t";
  EXPECT_EQ(secrets.guardian_methods(), Factors{kPin});
  EXPECT_EQ(secrets.recovery_code, "r");
  EXPECT_EQ(build_local_secrets(inputs, kT + 2).recovery_code, std::nullopt);
}

TEST(LocalSecretsTest, ResetRemovesOwnerSecretsAfterSeventyTwoHours) {
  // Secrets stand on both sides of the reset at kT + 10, to show that what counts is when a secret
  // was set relative to the reset event, not to its later effect.
  const std::vector<RuleInput> inputs = {
      secret_set(kT, kPin, SecretHolder::kOwner, "old pin"),
      secret_set(kT, kPassword, SecretHolder::kGuardian, "guardian"),
      input(kT, EventKind{EventKind::RecoveryCodeSet{"code"}}),
      reset_started(kT + 10),
      secret_set(kT + 20, kPattern, SecretHolder::kOwner, "new pattern"),
  };
  const int64_t effect = kT + 10 + kLocalResetDelayMs;

  // One millisecond before the effect the old PIN still works and the reset shows as pending.
  const LocalSecrets pending = build_local_secrets(inputs, effect - 1);
  EXPECT_EQ(pending.reset_at_ms, effect);
  EXPECT_NE(pending.owner_secret(kPin), nullptr);

  // From the effect on, the owner's PIN from before the reset event is gone. The pattern set at kT
  // + 20, during the wait, survives, and so do the guardian's password and the recovery code.
  const LocalSecrets done = build_local_secrets(inputs, effect);
  EXPECT_EQ(done.reset_at_ms, std::nullopt);
  EXPECT_EQ(done.owner_secret(kPin), nullptr);
  EXPECT_NE(done.owner_secret(kPattern), nullptr) << "set after the reset event";
  EXPECT_EQ(done.guardian_methods(), Factors{kPassword});
  EXPECT_EQ(done.recovery_code, "code");
}

TEST(LocalSecretsTest, ALaterResetReplacesAPendingOne) {
  const std::vector<RuleInput> inputs = {reset_started(kT), reset_started(kT + 1000)};
  // The wait starts again from the second reset: the effect is one second later than the first
  // would have given.
  EXPECT_EQ(build_local_secrets(inputs, kT + 2000).reset_at_ms, kT + 1000 + kLocalResetDelayMs);
}

TEST(UsableMethodsTest, OwnerSecretsAndBiometricKeepConfiguredOrderAndRepeats) {
  const LocalSecrets secrets =
      build_local_secrets({secret_set(kT, kPattern, SecretHolder::kOwner, "p"),
                           secret_set(kT, kPin, SecretHolder::kGuardian, "g")},
                          kT);
  // The configured list sets order and repeats, so the pattern appears twice. The PIN is dropped
  // because only the guardian has one, the password because nobody has; the biometric needs no
  // stored secret.
  EXPECT_EQ(usable_auth_methods(secrets, {kBiometric, kPin, kPattern, kPassword, kPattern}),
            (Factors{kBiometric, kPattern, kPattern}));
  EXPECT_TRUE(usable_auth_methods(secrets, {}).empty());
}

}  // namespace
}  // namespace tarnwick_core
