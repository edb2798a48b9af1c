/*
 * Checks the rule for entry names and the in-memory secret store that other tests rely on:
 * replacing values, reporting absence, recording writes and failing on request.
 */
#include "core/log/secret_store.h"

#include <gtest/gtest.h>

namespace tarnwick_core {
namespace {

TEST(SecretStoreTest, NamesAreLettersDigitsAndUnderscores) {
  for (const char* name : {"db_key", "device_ed25519", "A", "_", "db_key_test_2"}) {
    EXPECT_TRUE(is_valid_secret_name(name)) << name;
  }
  // Separators, dots, spaces and non-ASCII letters are refused, and so is the empty name.
  for (const char* name : {"", "db-key", "db key", "../db_key", "clé", "a.b"}) {
    EXPECT_FALSE(is_valid_secret_name(name)) << name;
  }
}

TEST(MemorySecretStoreTest, StoresReplacesAndReportsAbsence) {
  MemorySecretStore store;
  // Absence is a successful result without a value, distinct from a failed read.
  EXPECT_EQ(*store.get("db_key"), std::nullopt);
  ASSERT_TRUE(store.put("db_key", crypto::bytes_of("one")));
  ASSERT_TRUE(store.put("db_key", crypto::bytes_of("two")));
  EXPECT_EQ(as_text(**store.get("db_key")), "two");
  // The list records puts, not entries, so a replaced value appears twice.
  EXPECT_EQ(store.writes(), (std::vector<std::string>{"db_key", "db_key"}));
}

TEST(MemorySecretStoreTest, RefusesInvalidNamesAndInjectedFailures) {
  MemorySecretStore store;
  EXPECT_EQ(store.get("bad name").error().message(), "system keystore: invalid secret name");
  EXPECT_EQ(store.put("", crypto::bytes_of("x")).error(), invalid_secret_name());

  store.fail_put("device_net", "disk full");
  store.fail_get("device_age", "access denied");
  EXPECT_EQ(store.put("device_net", crypto::bytes_of("x")).error().message(),
            "system keystore: disk full");
  EXPECT_EQ(store.get("device_age").error(), CoreError::secret("access denied"));
  // A refused name or an injected failure leaves no trace in the list, which lets tests read it as
  // what was really stored.
  EXPECT_TRUE(store.writes().empty());
}

}  // namespace
}  // namespace tarnwick_core
