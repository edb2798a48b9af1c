/*
 * Drives the device's local authorization against a core built by the profile fixture: secrets and
 * configuration go in as log events, authorize_local checks a typed secret, and auth_state reports
 * what follows. Time is an argument, so windows and lockouts are tested at their exact millisecond
 * without waiting. Failure count and lock end live in the store's meta table, which some tests
 * write directly to reach extreme values. Steps within a test build on each other, because an
 * authorization or a failure changes the next answer.
 */
#include "core/secrets/local_auth.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "core/secrets/local_secrets.h"
#include "core/secrets/secret_hash.h"
#include "core/tests/profile_fixture.h"

namespace tarnwick_core {
namespace {

using testing::kProfileStart;
using Factors = std::vector<AuthFactor>;
constexpr auto kPin = AuthFactor::kPin;
constexpr auto kPassword = AuthFactor::kPassword;
constexpr auto kBiometric = AuthFactor::kBiometric;
// One minute after the profile's start, so events appended at kProfileStart are already in the
// past when a test acts.
constexpr int64_t kNow = kProfileStart + 60'000;
constexpr const char* kGoodPin = "482915";

SecretBytes typed(std::string_view text) {
  return secret_copy(text);
}

Config config_with_methods(Factors methods) {
  Config config;
  config.auth.local = std::move(methods);
  return config;
}

// The reply code of a result: "ok" or the error's code.
std::string code_of(const CoreResult<void>& result) {
  // Comparing codes lets a test check the kind of refusal without fixing details such as the
  // minutes left.
  return result ? "ok" : result.error().code();
}

class LocalAuthTest : public testing::ProfileFixture {
 protected:
  // An owner whose PIN is set (with `cost`) and configured.
  void owner_with_pin(const Argon2Cost& cost = Argon2Cost{64, 1, 1}) {
    // The secret is appended as an event instead of going through set_secret, which would leave
    // the settings unlocked. The default cost of 64 KiB and one pass keeps tests quick, and
    // verification reads that cost from the string.
    create_profile(Role::kOwner, {}, config_with_methods({kPin}));
    auto phc = hash_secret(kPin, kGoodPin, cost);
    ASSERT_TRUE(phc);
    append(kProfileStart, EventKind{EventKind::SecretSet{kPin, SecretHolder::kOwner, *phc}});
  }

  CoreResult<void> authorize(int64_t now, std::string_view pin) {
    return authorize_local(*core_, now, 0, kPin, typed(pin));
  }

  void set_meta(std::string_view key, std::string_view value) {
    // A failed ASSERT in a helper returns from the helper only; the test that called it goes on.
    ASSERT_TRUE(core_->lock()->store.meta_set(key, value));
  }
  int64_t meta(std::string_view key) { return meta_get_number(core_->lock()->store, key); }
};

TEST_F(LocalAuthTest, CheckSecretRefusesWeakSecretsAndBiometric) {
  EXPECT_TRUE(check_secret(kPin, typed(kGoodPin)));
  EXPECT_EQ(check_secret(kPin, typed("12345")).error(), denied(DeniedReason::kWeakPin));
  EXPECT_EQ(check_secret(kBiometric, typed("x")).error(), denied(DeniedReason::kMethodNotSet));
}

TEST_F(LocalAuthTest, SetSecretNeedsAnOwnOrMinorMember) {
  const CoreError holder = CoreError::protocol("invalid secret holder for this device");
  EXPECT_EQ(set_secret(*core_, kNow, 0, kPin, typed(kGoodPin)).error(), holder) << "no profile";
  // There is still no profile here, so the easy-PIN answer shows that strength is checked before
  // the holder.
  EXPECT_EQ(set_secret(*core_, kNow, 0, kPin, typed("111111")).error(),
            denied(DeniedReason::kEasyPin))
      << "strength comes first";
  create_profile(Role::kGuardian, {testing::TestDevice(2).member(Role::kMinor)});
  EXPECT_EQ(set_secret(*core_, kNow, 0, kPin, typed(kGoodPin)).error(), holder);
}

TEST_F(LocalAuthTest, FirstSecretIsConfiguredAndAuthorizes) {
  create_profile(Role::kOwner);
  // Events from creating the profile come first, so the new ones sit at indexes before and before
  // + 1.
  const size_t before = stored_kinds().size();
  ASSERT_TRUE(set_secret(*core_, kNow, 0, kPin, typed(kGoodPin)));

  const auto kinds = stored_kinds();
  // The first secret writes two events in this order: the secret, then a configuration that names
  // its factor and takes effect at the same moment.
  ASSERT_EQ(kinds.size(), before + 2);
  const auto& secret = std::get<EventKind::SecretSet>(kinds[before].value);
  EXPECT_EQ(secret.factor, kPin);
  EXPECT_EQ(secret.holder, SecretHolder::kOwner);
  EXPECT_TRUE(verify_secret(kPin, kGoodPin, secret.phc));
  const auto& config = std::get<EventKind::ConfigChanged>(kinds[before + 1].value);
  EXPECT_EQ(config.config.auth.local, Factors{kPin});
  EXPECT_EQ(config.effective_from_ms, kNow);

  // No authorize call was made: setting the first secret opened the authorization itself, and it
  // ends at kNow + kLocalAuthMs exactly.
  const AuthState state = auth_state(*core_, kNow + 1, 0);
  EXPECT_EQ(state.methods, Factors{kPin});
  EXPECT_EQ(state.usable, Factors{kPin});
  EXPECT_TRUE(state.unlocked);
  EXPECT_FALSE(auth_state(*core_, kNow + kLocalAuthMs, 0).unlocked);

  // Allowed because the authorization opened at kNow still runs. Only a SecretSet event is added,
  // taking the count from before + 2 to before + 3.
  ASSERT_TRUE(set_secret(*core_, kNow + 10, 0, kPin, typed("739146")));
  EXPECT_EQ(stored_kinds().size(), before + 3) << "the factor is already configured";
}

TEST_F(LocalAuthTest, LaterSecretsNeedAFreshAuthorization) {
  owner_with_pin();
  // The password is strong enough, so the refusal comes from the missing authorization alone: one
  // usable secret already exists.
  EXPECT_EQ(set_secret(*core_, kNow, 0, kPassword, typed("long enough")).error(),
            denied(DeniedReason::kAuthRequired));
  ASSERT_TRUE(authorize(kNow, kGoodPin));
  ASSERT_TRUE(set_secret(*core_, kNow + 1, 0, kPassword, typed("long enough")));
  // Setting the password also configured it, placed after the PIN.
  EXPECT_EQ(auth_state(*core_, kNow + 2, 0).usable, (Factors{kPin, kPassword}));
}

TEST_F(LocalAuthTest, AuthorizationLastsFiveMinutesAndLockSettingsEndsIt) {
  owner_with_pin();
  EXPECT_FALSE(auth_state(*core_, kNow, 0).unlocked);
  ASSERT_TRUE(authorize(kNow, kGoodPin));
  EXPECT_TRUE(auth_state(*core_, kNow, 0).unlocked);
  // The window includes its first millisecond and excludes its last bound: kNow + kLocalAuthMs - 1
  // is unlocked, kNow + kLocalAuthMs is not.
  EXPECT_TRUE(auth_state(*core_, kNow + kLocalAuthMs - 1, 0).unlocked);
  EXPECT_FALSE(auth_state(*core_, kNow + kLocalAuthMs, 0).unlocked);
  EXPECT_FALSE(auth_state(*core_, kNow - 1, 0).unlocked) << "before the authorization";
  lock_settings(*core_);
  // kNow + 1 lies well inside the old window, so only lock_settings can have closed it.
  EXPECT_FALSE(auth_state(*core_, kNow + 1, 0).unlocked);
}

TEST_F(LocalAuthTest, UnsetOrUnconfiguredMethodsCannotAuthorize) {
  create_profile(Role::kOwner, {}, config_with_methods({kBiometric}));
  // A biometric has no typed secret to compare, so it is refused here even though it is configured
  // and listed as usable.
  EXPECT_EQ(code_of(authorize_local(*core_, kNow, 0, kBiometric, typed("x"))),
            "denied.method_not_set");
  EXPECT_EQ(code_of(authorize(kNow, kGoodPin)), "denied.method_not_set");

  const AuthState state = auth_state(*core_, kNow, 0);
  EXPECT_EQ(state.usable, Factors{kBiometric}) << "usable with no secret stored";
  // A usable method exists, so the settings stay locked, unlike a device with nothing to authorize
  // with.
  EXPECT_FALSE(state.unlocked);
  EXPECT_EQ(meta(kAuthFailuresKey), 0) << "nothing was verified";
}

TEST_F(LocalAuthTest, LockoutGrowsAndACorrectSecretAfterExpiryResetsIt) {
  owner_with_pin();
  // Entry i is the lock after failure i + 1. The first four failures are free, the fifth costs 30
  // s, and each later one doubles it: failure 11 gives 1,920,000 ms. Failure 12 would give
  // 3,840,000 and is held at one hour.
  const int64_t expected_lock[] = {0,         0,         0,        0,       30'000,
                                   60'000,    120'000,   240'000,  480'000, 960'000,
                                   1'920'000, 3'600'000, 3'600'000};
  int64_t now = kNow;
  for (size_t i = 0; i < std::size(expected_lock); ++i) {
    ASSERT_EQ(code_of(authorize(now, "000001")), "denied.wrong_secret");
    const int64_t lock = expected_lock[i];
    EXPECT_EQ(auth_state(*core_, now, 0).locked_until_ms, lock == 0 ? 0 : now + lock)
        << "after failure " << i + 1;
    if (lock > 0) {
      // One millisecond before the end even the right PIN is refused, with the remainder rounded
      // up to one minute. The attempt neither extends the lock nor counts as a failure.
      const auto early = authorize(now + lock - 1, kGoodPin);
      EXPECT_EQ(early.error(), denied({DeniedReason::kLocked, 1})) << "even with the right PIN";
      EXPECT_EQ(auth_state(*core_, now + lock - 1, 0).locked_until_ms, now + lock);
    }
    // Moves to the exact end of the lock, where the next attempt is checked again; a zero lock
    // leaves the time unchanged.
    now += lock;
  }
  // Thirteen wrong secrets were checked; the nine early attempts made during locks are not in the
  // count.
  EXPECT_EQ(meta(kAuthFailuresKey), 13);

  ASSERT_TRUE(authorize(now, kGoodPin)) << "the lock has just expired";
  EXPECT_EQ(meta(kAuthFailuresKey), 0);
  EXPECT_EQ(code_of(authorize(now + 1, "000001")), "denied.wrong_secret");
  EXPECT_EQ(meta(kAuthFailuresKey), 1);
  EXPECT_EQ(auth_state(*core_, now + 1, 0).locked_until_ms, 0);
}

TEST_F(LocalAuthTest, LockedRefusalRoundsMinutesUpAndSaturates) {
  owner_with_pin();
  // 60,001 ms left is just over one minute, so the refusal says 2.
  set_meta(kAuthLockedUntilKey, std::to_string(kNow + 60'001));
  EXPECT_EQ(authorize(kNow, kGoodPin).error(), denied({DeniedReason::kLocked, 2}));
  // The largest int64 leaves far more minutes than the refusal can carry, so it stops at 65,535,
  // the 16-bit maximum, instead of wrapping.
  set_meta(kAuthLockedUntilKey, "9223372036854775807");
  EXPECT_EQ(authorize(kNow, kGoodPin).error(), denied({DeniedReason::kLocked, 65'535}));
}

TEST_F(LocalAuthTest, FailureCountOutsideItsRangeRestartsAndItsMaximumHolds) {
  owner_with_pin();
  // 2^32 is one more than an unsigned 32-bit count can hold. It is read as no failures, so this
  // attempt becomes the first and sets no lock.
  set_meta(kAuthFailuresKey, "4294967296");
  ASSERT_EQ(code_of(authorize(kNow, "000001")), "denied.wrong_secret");
  EXPECT_EQ(meta(kAuthFailuresKey), 1);

  // At the 32-bit maximum another failure leaves the count in place. Wrapping to 0 would hand back
  // the free attempts; instead the one-hour lock applies.
  set_meta(kAuthFailuresKey, "4294967295");
  ASSERT_EQ(code_of(authorize(kNow, "000001")), "denied.wrong_secret");
  EXPECT_EQ(meta(kAuthFailuresKey), 4294967295);
  EXPECT_EQ(meta(kAuthLockedUntilKey), kNow + 3'600'000);
}

TEST_F(LocalAuthTest, MetaNumbersReadLeniently) {
  // One optional sign and leading zeros are accepted, and the digits must fill the whole text.
  // Anything else reads as 0, including a number one past the int64 maximum, which is not clamped.
  const std::pair<std::string, int64_t> cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0042", 42},
      {"", 0},
      {"+", 0},
      {"+-4", 0},
      {" 4", 0},
      {"4 ", 0},
      {"4x", 0},
      {"0x10", 0},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 0},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  EXPECT_EQ(meta("never_written"), 0);
  for (const auto& [text, number] : cases) {
    set_meta("number", text);
    EXPECT_EQ(meta("number"), number) << text;
  }
}

TEST_F(LocalAuthTest, ParallelWrongAttemptsCannotOutrunTheLockout) {
  // A real-cost hash, so that the attempts really are in flight together.
  owner_with_pin(kSecretHashCost);
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<CoreResult<void>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes its own element of a vector sized beforehand, so the results need no
    // lock; they are read after the joins. The index is captured by value because the loop goes on
    // changing it.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = authorize(kNow, "000001");
    });
  }
  for (auto& thread : threads)
    thread.join();

  int wrong = 0;
  int locked = 0;
  for (const auto& result : results) {
    wrong += code_of(result) == "denied.wrong_secret";
    locked += code_of(result) == "denied.locked";
  }
  // Whatever order the threads finish in, five failures are recorded and the fifth sets the 30 s
  // lock. The other three report locked and leave the count at 5.
  EXPECT_EQ(wrong, 5);
  EXPECT_EQ(locked, kThreads - 5);
  EXPECT_EQ(meta(kAuthFailuresKey), 5);
  EXPECT_EQ(meta(kAuthLockedUntilKey), kNow + 30'000);
}

TEST_F(LocalAuthTest, PendingResetShowsUntilOwnerSecretsGo) {
  create_profile(Role::kOwner, {}, config_with_methods({kPin}));
  // Not a complete hash, but enough here: a method counts as usable when a secret is stored,
  // without the string being verified.
  append(kProfileStart, EventKind{EventKind::SecretSet{kPin, SecretHolder::kOwner, "$argon2id$x"}});
  append(kProfileStart, EventKind{EventKind::RecoveryCodeSet{"$argon2id$y"}});
  append(kNow, EventKind{EventKind::LocalResetStarted{}});
  const int64_t effect = kNow + kLocalResetDelayMs;

  const AuthState pending = auth_state(*core_, effect - 1, 0);
  EXPECT_EQ(pending.reset_at_ms, effect);
  EXPECT_EQ(pending.usable, Factors{kPin});
  EXPECT_FALSE(pending.unlocked);
  EXPECT_TRUE(pending.has_recovery_code);

  // At the effect time itself the reset is done: it is no longer pending, the owner's PIN is gone
  // and the recovery code remains.
  const AuthState done = auth_state(*core_, effect, 0);
  EXPECT_EQ(done.reset_at_ms, std::nullopt);
  EXPECT_TRUE(done.usable.empty());
  EXPECT_TRUE(done.unlocked) << "nothing left to authorize with";
  EXPECT_TRUE(done.has_recovery_code);
}

TEST_F(LocalAuthTest, AuthStateOfAFamilyAndItsText) {
  testing::TestDevice contact(3);
  Config config = config_with_methods({kPin, kBiometric, kPin});
  config.auth.contact_required = true;
  create_profile(Role::kOwner, {contact.member(Role::kTrustedContact)}, config);
  const AuthState state = auth_state(*core_, kNow, 0);
  // The configured list is reported as it stands, repeats included, while usable drops both PIN
  // entries because no PIN was set.
  EXPECT_EQ(state.methods, (Factors{kPin, kBiometric, kPin}));
  EXPECT_EQ(state.usable, Factors{kBiometric});
  EXPECT_TRUE(state.contact_required);
  EXPECT_EQ(state.contacts, 1u);
  std::string text;
  json::write(text, state);
  // Pins the exact text, field order included. With no reset pending reset_at_ms is null, while no
  // lock is written as 0.
  EXPECT_EQ(text,
            "{\"methods\":[\"pin\",\"biometric\",\"pin\"],\"usable\":[\"biometric\"],"
            "\"guardian_methods\":[],\"locked_until_ms\":0,\"reset_at_ms\":null,"
            "\"has_recovery_code\":false,\"contact_required\":true,\"contacts\":1,"
            "\"unlocked\":false}");
}

TEST_F(LocalAuthTest, NoProfileShowsNothingConfiguredAndUnlocked) {
  AuthState expected;
  expected.unlocked = true;
  // Compares the whole state, so each field but unlocked must keep its default when there is no
  // profile.
  EXPECT_EQ(auth_state(*core_, kNow, 0), expected);
}

}  // namespace
}  // namespace tarnwick_core
