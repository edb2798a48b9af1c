/*
 * Checks that SealedSecretStore gives back the bytes it was handed, using files in a scratch
 * folder, and reports failures as errors of kind kSecret. Two stores over one folder but with
 * different host key paths play two machines.
 */
#include "desktop/agent/secret_store.h"

#include <gtest/gtest.h>

#include "platform/tests/scratch_dir.h"

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;
using tarnwick_core::CoreError;

class SealedSecretStoreTest : public testing::Test {
 protected:
  SealedSecretStoreTest() { fs::create_directory(dir_ / "secrets"); }

  std::shared_ptr<tarnwick_platform::SealedSecretFiles> files(const fs::path& host_key) {
    return std::make_shared<tarnwick_platform::SealedSecretFiles>(dir_ / "secrets", host_key);
  }

  tarnwick_platform::testing_support::ScratchDir dir_;
  // Must stay below dir_: members are initialized in declaration order, and this initializer
  // builds its paths from dir_.
  SealedSecretStore store_{files(dir_ / "etc" / "host.key")};
};

TEST_F(SealedSecretStoreTest, KeepsTheCoresKeys) {
  // A name never stored is a success holding an empty optional, not an error, so the outer and the
  // inner result are checked apart.
  auto missing = store_.get("core_db_key");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  std::vector<uint8_t> key(32, 0xab);
  ASSERT_TRUE(store_.put("core_db_key", key));
  auto read = store_.get("core_db_key");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(std::vector<uint8_t>((*read)->begin(), (*read)->end()), key);
  EXPECT_TRUE(fs::exists(dir_ / "secrets" / "core_db_key.bin"));
}

TEST_F(SealedSecretStoreTest, FailuresAreSecretErrors) {
  auto bad_name = store_.put("core-db-key", std::vector<uint8_t>{1});
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(bad_name.error().kind(), CoreError::Kind::kSecret);
  EXPECT_EQ(store_.get("").error().kind(), CoreError::Kind::kSecret);

  ASSERT_TRUE(store_.put("core_device_age", std::vector<uint8_t>{1, 2, 3}));
  // Same folder, another key path: the secret's file is there but does not unseal, which must not
  // look like a missing secret.
  SealedSecretStore other_machine(files(dir_ / "other" / "host.key"));
  auto unreadable = other_machine.get("core_device_age");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), CoreError::Kind::kSecret);
  EXPECT_EQ(unreadable.error().message().rfind("system keystore: sealed secret: ", 0), 0u)
      << unreadable.error().message();
}

}  // namespace
}  // namespace tarnwick_agent
