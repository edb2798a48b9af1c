/*
 * Pins down what callers see of denials and failures: the code, the message, the minutes and the
 * debug text. Whole ErrorReply values are compared, so a change to one text or prefix shows.
 * Denials get "denied." in the code and "denied: " in the message; failures get "error." and zero
 * minutes.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

namespace tarnwick_core {
namespace {

TEST(CoreErrorTest, DeniedReplyCarriesCodeMessageAndMinutes) {
  EXPECT_EQ(error_reply(denied({DeniedReason::kCooldown, 12})),
            (ErrorReply{"denied.cooldown", "denied: cooldown", 12}));
  // The largest unsigned 16-bit value comes through unchanged.
  EXPECT_EQ(error_reply(denied({DeniedReason::kLocked, 65535})),
            (ErrorReply{"denied.locked", "denied: locked", 65535}));
}

// Minutes given with other kinds are dropped: 30 and 9 both read back as 0.
TEST(CoreErrorTest, OnlyCooldownAndLockedCarryMinutes) {
  EXPECT_EQ(denied({DeniedReason::kWeakPin, 30}).cooldown_minutes(), 0);
  EXPECT_EQ(DeniedReason(DeniedReason::kWrongState, 9).minutes(), 0);
}

TEST(CoreErrorTest, ReasonTextsFollowTheirIndex) {
  struct Case {
    DeniedReason::Kind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {DeniedReason::kNotConfigured, "not_configured"},
      {DeniedReason::kMethodNotAllowed, "method_not_allowed"},
      {DeniedReason::kTooManyRequests, "too_many_requests"},
      {DeniedReason::kWrongSecret, "wrong_secret"},
      {DeniedReason::kEasyPin, "easy_pin"},
      {DeniedReason::kWeakPattern, "weak_pattern"},
      {DeniedReason::kInvalidCode, "invalid_code"},
      {DeniedReason::kTooManyGrants, "too_many_grants"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DeniedReason(c.kind).text(), c.text);
  // Fixes the kind's number, so a kind inserted or removed before it, which would shift the texts
  // against their index, shows here.
  EXPECT_EQ(DeniedReason::kTooManyGrants, 24);
}

TEST(CoreErrorTest, FailuresHaveTheirCodeAndPrefix) {
  struct Case {
    CoreError error;
    std::string code;
    std::string message;
  };
  // The last row's message prefix, "system keystore", differs from the word in its code, so
  // neither can be derived from the other.
  const Case cases[] = {
      {CoreError::storage("disk I/O error"), "error.storage", "storage: disk I/O error"},
      {CoreError::crypto("corrupted key"), "error.crypto", "crypto: corrupted key"},
      {CoreError::network("closed stream"), "error.network", "network: closed stream"},
      {CoreError::protocol("invalid author"), "error.protocol", "protocol: invalid author"},
      {CoreError::secret("invalid secret name"), "error.secret",
       "system keystore: invalid secret name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_reply(c.error), (ErrorReply{c.code, c.message, 0}));
  }
}

TEST(CoreErrorTest, DebugFormNamesVariantAndQuotesFields) {
  EXPECT_EQ(denied({DeniedReason::kCooldown, 3}).debug(),
            "Denied { reason: \"cooldown\", cooldown_minutes: 3 }");
  // Quotes, backslash and newline come out escaped, which keeps the debug form on one line.
  EXPECT_EQ(CoreError::storage("a \"b\"\\\n").debug(), "Storage { msg: \"a \\\"b\\\"\\\\\\n\" }");
}

}  // namespace
}  // namespace tarnwick_core
