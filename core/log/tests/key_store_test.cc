#include "core/log/key_store.h"

#include <gtest/gtest.h>

#include "core/tests/test_support.h"

namespace tarnwick_core {
namespace {

using Names = std::vector<std::string>;

SecretKey32 key_of(uint8_t fill) {
  SecretKey32 key;
  std::fill(key.data(), key.data() + key.size(), fill);
  return key;
}

crypto::Bytes filled(size_t size, uint8_t fill) {
  return crypto::Bytes(size, fill);
}

TEST(KeyStoreNamingTest, SuffixFollowsTheDatabaseFileStem) {
  struct Case {
    std::string path;
    std::string stored;
  };
  const Case cases[] = {
      {"/var/lib/tarnwick/core.db", "db_key"},
      {"core", "db_key"},
      {"test-2.db", "db_key_test_2"},
      {"a.b.db", "db_key_a_b"},
      {"caf\xc3\xa9 1.db", "db_key_caf__1"},
      {"/tmp/.db", "db_key__db"},
      {"/tmp/dir/", "db_key_"},
      {"/tmp/..", "db_key_"},
      {"\xff\xfe.db", "db_key_"},
      {"core.db.bak", "db_key_core_db"},
  };
  for (const auto& c : cases) {
    KeyStore keys(std::make_shared<MemorySecretStore>(), c.path);
    EXPECT_EQ(keys.stored_name(kDbKeyEntry), c.stored) << c.path;
  }
}

TEST(KeyStoreNamingTest, PlainEntryIsCopiedUnderTheSuffix) {
  auto secrets = std::make_shared<MemorySecretStore>();
  ASSERT_TRUE(secrets->put("db_key", filled(32, 1)));
  KeyStore keys(secrets, "test-2.db");
  EXPECT_EQ(**keys.get(kDbKeyEntry), secret_copy(filled(32, 1)));
  EXPECT_EQ(secrets->writes(), (Names{"db_key", "db_key_test_2"}));
  ASSERT_TRUE(keys.put(kDbKeyEntry, filled(32, 2)));
  EXPECT_EQ(**secrets->get("db_key_test_2"), secret_copy(filled(32, 2)));
  EXPECT_EQ(**secrets->get("db_key"), secret_copy(filled(32, 1)));
}

TEST(KeyStoreNamingTest, FailedCopyIsTheResult) {
  auto secrets = std::make_shared<MemorySecretStore>();
  ASSERT_TRUE(secrets->put("device_net", filled(32, 1)));
  secrets->fail_put("device_net_x", "read-only");
  EXPECT_EQ(KeyStore(secrets, "x.db").get(kDeviceNetEntry).error(), CoreError::secret("read-only"));
}

class KeysTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
  KeyStore keys_{secrets_, "core.db"};
};

TEST_F(KeysTest, KeyIsCreatedOnceThenLoaded) {
  auto created = load_or_create_key(keys_, kDeviceNetEntry);
  ASSERT_TRUE(created);
  auto loaded = load_or_create_key(keys_, kDeviceNetEntry);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*created, *loaded);
  EXPECT_EQ(secrets_->writes(), Names{"device_net"});
}

TEST_F(KeysTest, WrongLengthIsCorrupted) {
  ASSERT_TRUE(secrets_->put("device_ed25519", filled(33, 1)));
  ASSERT_TRUE(secrets_->put("db_key", filled(31, 1)));
  EXPECT_EQ(load_or_create_key(keys_, kDeviceSigningEntry).error(),
            CoreError::crypto("corrupted key"));
  EXPECT_EQ(load_or_create_db_key(keys_).error(), CoreError::crypto("corrupted database key"));
}

TEST_F(KeysTest, DeviceKeysAreCreatedInOrderAndReloaded) {
  auto first = load_or_create_device_keys(keys_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(secrets_->writes(), (Names{"device_ed25519", "device_age", "device_net"}));
  auto second = load_or_create_device_keys(keys_);
  ASSERT_TRUE(second);
  EXPECT_EQ(secrets_->writes().size(), 3u);
  EXPECT_EQ(second->device_id(), first->device_id());
  EXPECT_EQ(second->age_recipient(), first->age_recipient());
  EXPECT_EQ(second->node_id(), first->node_id());
  EXPECT_EQ(first->device_id().size(), 64u);
  EXPECT_NE(first->node_id(), first->device_id());
}

TEST_F(KeysTest, DeviceKeysCreatedAnewAreWrittenSigningNetAge) {
  auto keys = create_device_keys(keys_);
  ASSERT_TRUE(keys);
  EXPECT_EQ(secrets_->writes(), (Names{"device_ed25519", "device_net", "device_age"}));
  EXPECT_EQ(as_text(**secrets_->get("device_age")), as_text(keys->age_identity().text()));
}

TEST_F(KeysTest, AgeEntryMustHoldAnIdentity) {
  for (std::string_view stored : {"not an identity", "\xff\xfe", ""}) {
    ASSERT_TRUE(secrets_->put("device_age", crypto::bytes_of(stored)));
    EXPECT_EQ(load_or_create_device_keys(keys_).error(),
              CoreError::crypto("corrupted age identity"));
  }
}

class KeyedStoreTest : public KeysTest {
 protected:
  std::string path() const { return dir_.file("core.db").string(); }

  // A database that only `key` opens.
  void make_database(const SecretKey32& key) {
    auto store = Store::open(path(), key);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->meta_set("genesis_author", "x"));
  }

  testing::TempDir dir_;
};

TEST_F(KeyedStoreTest, FirstStartCreatesTheKeyAndTheDatabase) {
  auto opened = open_keyed_store(keys_, path());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_FALSE(opened->new_device_keys);
  EXPECT_EQ(secrets_->writes(), Names{"db_key"});
  EXPECT_TRUE(std::filesystem::exists(path()));
}

TEST_F(KeyedStoreTest, CorruptedDatabaseKeyWritesNothing) {
  ASSERT_TRUE(secrets_->put("db_key", filled(31, 1)));
  EXPECT_EQ(open_keyed_store(keys_, path()).error(), CoreError::crypto("corrupted database key"));
  EXPECT_EQ(secrets_->writes(), Names{"db_key"});
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(KeyedStoreTest, InterruptedReKeyIsFinished) {
  make_database(key_of(0xaa));
  ASSERT_TRUE(secrets_->put("db_key", filled(32, 0xbb)));
  ASSERT_TRUE(secrets_->put("db_key_next", filled(32, 0xaa)));
  ASSERT_TRUE(load_or_create_device_keys(keys_));
  const auto old_id = load_or_create_device_keys(keys_)->device_id();
  const size_t writes_before = secrets_->writes().size();

  auto opened = open_keyed_store(keys_, path());
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(opened->new_device_keys);
  EXPECT_EQ(**opened->store.meta_get("genesis_author"), "x");
  const Names writes = secrets_->writes();
  EXPECT_EQ(Names(writes.begin() + static_cast<long>(writes_before), writes.end()),
            (Names{"device_ed25519", "device_net", "device_age", "db_key"}));
  EXPECT_EQ(**secrets_->get("db_key"), secret_copy(filled(32, 0xaa)));
  EXPECT_NE(opened->new_device_keys->device_id(), old_id);
  EXPECT_EQ(load_or_create_device_keys(keys_)->device_id(), opened->new_device_keys->device_id());

  opened = open_keyed_store(keys_, path());
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->new_device_keys);
}

TEST_F(KeyedStoreTest, UnusableNextKeyGivesTheFirstError) {
  struct Case {
    const char* name;
    std::optional<crypto::Bytes> next;
  };
  const Case cases[] = {
      {"absent", std::nullopt},
      {"equal to db_key", filled(32, 0xbb)},
      {"16 bytes", filled(16, 0xaa)},
      {"opens nothing either", filled(32, 0xcc)},
  };
  make_database(key_of(0xaa));
  for (const auto& c : cases) {
    auto secrets = std::make_shared<MemorySecretStore>();
    ASSERT_TRUE(secrets->put("db_key", filled(32, 0xbb)));
    if (c.next) {
      ASSERT_TRUE(secrets->put("db_key_next", *c.next));
    }
    auto opened = open_keyed_store(KeyStore(secrets, "core.db"), path());
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message(), "storage: wrong key or damaged database") << c.name;
    EXPECT_EQ(secrets->names().size(), c.next ? 2u : 1u) << c.name;
  }
}

TEST_F(KeyedStoreTest, KeyStoreFailuresDuringTheFinishAreReturned) {
  make_database(key_of(0xaa));
  ASSERT_TRUE(secrets_->put("db_key", filled(32, 0xbb)));
  secrets_->fail_get("db_key_next", "cannot read");
  EXPECT_EQ(open_keyed_store(keys_, path()).error(), CoreError::secret("cannot read"));

  auto secrets = std::make_shared<MemorySecretStore>();
  ASSERT_TRUE(secrets->put("db_key", filled(32, 0xbb)));
  ASSERT_TRUE(secrets->put("db_key_next", filled(32, 0xaa)));
  secrets->fail_put("device_net", "disk full");
  EXPECT_EQ(open_keyed_store(KeyStore(secrets, "core.db"), path()).error(),
            CoreError::secret("disk full"));
  EXPECT_EQ(secrets->writes().back(), "device_ed25519");

  secrets = std::make_shared<MemorySecretStore>();
  ASSERT_TRUE(secrets->put("db_key", filled(32, 0xbb)));
  ASSERT_TRUE(secrets->put("db_key_next", filled(32, 0xaa)));
  secrets->fail_put("db_key", "disk full");
  EXPECT_EQ(open_keyed_store(KeyStore(secrets, "core.db"), path()).error(),
            CoreError::secret("disk full"));
}

}  // namespace
}  // namespace tarnwick_core
