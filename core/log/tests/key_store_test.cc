/*
 * Checks how keys are named, created and loaded through a secret store, and how a database is
 * opened with them, including after an erase that stopped halfway. Tests put entries straight into
 * an in-memory store or build a database under a chosen key, then call the loading or opening
 * function and inspect its result and the list of writes. That list also holds the tests' own
 * puts, in order, so it shows what was written and, when it has not grown, that a refused call
 * wrote nothing. The database, db_key and db_key_next may disagree, and opening has to settle
 * them.
 */
#include "core/log/key_store.h"

#include <gtest/gtest.h>

#include "core/tests/test_support.h"

namespace tarnwick_core {
namespace {

using Names = std::vector<std::string>;

// Gives the key in the form the database takes, while filled() gives the bytes the secret store
// takes. Equal fills mean the same key: key_of(0xaa) opens what filled(32, 0xaa) names.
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
  // The directory and the last extension are dropped, and the stem "core" adds no suffix.
  // Otherwise a character that is not an ASCII letter or digit becomes one underscore, so the
  // two-byte é counts once. A path without a usable file name, or one that is not UTF-8, leaves a
  // bare trailing underscore.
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
  // Reading finds no db_key_test_2, falls back to the plain db_key and stores a copy under the
  // suffixed name. The second write below is that copy.
  EXPECT_EQ(**keys.get(kDbKeyEntry), secret_copy(filled(32, 1)));
  EXPECT_EQ(secrets->writes(), (Names{"db_key", "db_key_test_2"}));
  // From here on the two entries are separate: a put through the key store changes the suffixed
  // one and leaves the plain one alone.
  ASSERT_TRUE(keys.put(kDbKeyEntry, filled(32, 2)));
  EXPECT_EQ(**secrets->get("db_key_test_2"), secret_copy(filled(32, 2)));
  EXPECT_EQ(**secrets->get("db_key"), secret_copy(filled(32, 1)));
}

// The plain entry is readable, but get returns the error of the copy rather than the value, so a
// caller never works with a key that was not stored under its own name.
TEST(KeyStoreNamingTest, FailedCopyIsTheResult) {
  auto secrets = std::make_shared<MemorySecretStore>();
  ASSERT_TRUE(secrets->put("device_net", filled(32, 1)));
  secrets->fail_put("device_net_x", "read-only");
  EXPECT_EQ(KeyStore(secrets, "x.db").get(kDeviceNetEntry).error(), CoreError::secret("read-only"));
}

class KeysTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
  // The stem "core" gives no suffix, so these tests can use plain entry names. This member is
  // built from secrets_, which must therefore be declared first.
  KeyStore keys_{secrets_, "core.db"};
};

TEST_F(KeysTest, KeyIsCreatedOnceThenLoaded) {
  auto created = load_or_create_key(keys_, kDeviceNetEntry);
  ASSERT_TRUE(created);
  auto loaded = load_or_create_key(keys_, kDeviceNetEntry);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*created, *loaded);
  // A single write shows that the second call loaded the entry instead of making another key.
  EXPECT_EQ(secrets_->writes(), Names{"device_net"});
}

// A key is exactly 32 bytes. One byte more or less is an error and not a reason to create a new
// key, which would lose the old identity or lock the database.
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
  // Loading fills gaps in the order signing, age, net, whereas create_device_keys writes signing,
  // net, age; the next tests fix both orders.
  EXPECT_EQ(secrets_->writes(), (Names{"device_ed25519", "device_age", "device_net"}));
  auto second = load_or_create_device_keys(keys_);
  ASSERT_TRUE(second);
  EXPECT_EQ(secrets_->writes().size(), 3u);
  EXPECT_EQ(second->device_id(), first->device_id());
  EXPECT_EQ(second->age_recipient(), first->age_recipient());
  EXPECT_EQ(second->node_id(), first->node_id());
  EXPECT_EQ(first->device_id().size(), 64u);
  // The node id comes from the separate net key, so it must not equal the id of the signing key.
  EXPECT_NE(first->node_id(), first->device_id());
}

TEST_F(KeysTest, DeviceKeysCreatedAnewAreWrittenSigningNetAge) {
  auto keys = create_device_keys(keys_);
  ASSERT_TRUE(keys);
  EXPECT_EQ(secrets_->writes(), (Names{"device_ed25519", "device_net", "device_age"}));
  // The age entry holds the identity's text form, unlike the signing and database entries, which
  // are raw key bytes.
  EXPECT_EQ(as_text(**secrets_->get("device_age")), as_text(keys->age_identity().text()));
}

// Covers plain text that is no identity, bytes that are not UTF-8, and an empty value. An empty
// entry counts as present but corrupted, not as missing, so it is not replaced.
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
    // The row makes the database recognisable and not empty, so tests can tell whether it was
    // kept. The store closes on return, before anything else opens the file.
    ASSERT_TRUE(store->meta_set("genesis_author", "x"));
  }

  testing::TempDir dir_;
};

TEST_F(KeyedStoreTest, FirstStartCreatesTheKeyAndTheDatabase) {
  auto opened = open_keyed_store(keys_, path());
  ASSERT_TRUE(opened) << opened.error().message();
  // Opening makes the database key alone. Device keys are reported here just when a stopped erase
  // was finished, and otherwise stay with load_or_create_device_keys.
  EXPECT_FALSE(opened->new_device_keys);
  EXPECT_EQ(secrets_->writes(), Names{"db_key"});
  EXPECT_TRUE(std::filesystem::exists(path()));
}

// The stored key is judged before the file is touched, so a bad key leaves no database behind; the
// one write listed is the test's own.
TEST_F(KeyedStoreTest, CorruptedDatabaseKeyWritesNothing) {
  ASSERT_TRUE(secrets_->put("db_key", filled(31, 1)));
  EXPECT_EQ(open_keyed_store(keys_, path()).error(), CoreError::crypto("corrupted database key"));
  EXPECT_EQ(secrets_->writes(), Names{"db_key"});
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// The database is already under 0xaa while db_key still says 0xbb, so the first attempt fails and
// db_key_next opens it.
TEST_F(KeyedStoreTest, InterruptedReKeyIsFinished) {
  make_database(key_of(0xaa));
  ASSERT_TRUE(secrets_->put("db_key", filled(32, 0xbb)));
  ASSERT_TRUE(secrets_->put("db_key_next", filled(32, 0xaa)));
  ASSERT_TRUE(load_or_create_device_keys(keys_));
  const auto old_id = load_or_create_device_keys(keys_)->device_id();
  // Five writes so far, two database entries and three device keys; what opening writes is cut off
  // from there.
  const size_t writes_before = secrets_->writes().size();

  auto opened = open_keyed_store(keys_, path());
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(opened->new_device_keys);
  EXPECT_EQ(**opened->store.meta_get("genesis_author"), "x");
  const Names writes = secrets_->writes();
  // The order matters: db_key comes last because its mismatch with the database marks the erase as
  // unfinished. Were it written before the device keys, a stop in between would look complete and
  // the old identity would stay.
  EXPECT_EQ(Names(writes.begin() + static_cast<long>(writes_before), writes.end()),
            (Names{"device_ed25519", "device_net", "device_age", "db_key"}));
  EXPECT_EQ(**secrets_->get("db_key"), secret_copy(filled(32, 0xaa)));
  EXPECT_NE(opened->new_device_keys->device_id(), old_id);
  EXPECT_EQ(load_or_create_device_keys(keys_)->device_id(), opened->new_device_keys->device_id());

  EXPECT_FALSE(secrets_->get("db_key_next").value());

  // With db_key corrected and db_key_next gone, another open finds nothing to finish and must not
  // change the identity again.
  opened = open_keyed_store(keys_, path());
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->new_device_keys);
}

// An erase writes "db_key_next", deletes the rows, re-keys the database,
// makes new device keys, writes "db_key" and deletes "db_key_next". Each row
// is what a stop at one point leaves; the opening must finish the erase or
// keep the old state whole, and leave no "db_key_next" either way.
TEST_F(KeyedStoreTest, EraseStoppedAnywhereIsSettledAtTheNextOpen) {
  struct Case {
    const char* name;
    bool rows_deleted;
    bool rekeyed;
    bool db_key_written;
    bool finished;  // new identity, rows gone, database under the next key
  };
  // The first row opens under db_key with its rows intact, so the old state stays. The second
  // opens but is empty, and the third opens under the next key alone, so both are finished. The
  // last is empty too, but db_key already equals the next key, which sets it apart from the
  // second: just the leftover entry is removed.
  const Case cases[] = {
      {"after writing the next key", false, false, false, false},
      {"after deleting the rows", true, false, false, true},
      {"after the re-key", true, true, false, true},
      {"after writing db_key", true, true, true, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path());
    auto secrets = std::make_shared<MemorySecretStore>();
    const KeyStore keys(secrets, "core.db");
    {
      auto store = Store::open(path(), key_of(0xaa));
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->meta_set("genesis_author", "x"));
      if (c.rows_deleted) {
        ASSERT_TRUE(store->execute("DELETE FROM meta"));
      }
      if (c.rekeyed) {
        ASSERT_TRUE(store->erase_and_rekey(key_of(0xbb)));
      }
    }
    ASSERT_TRUE(secrets->put("db_key", c.db_key_written ? filled(32, 0xbb) : filled(32, 0xaa)));
    ASSERT_TRUE(secrets->put("db_key_next", filled(32, 0xbb)));
    const auto old_id = load_or_create_device_keys(keys)->device_id();

    auto opened = open_keyed_store(keys, path());
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().message();
    EXPECT_FALSE(secrets->get("db_key_next").value()) << c.name;
    EXPECT_EQ(opened->new_device_keys.has_value(), c.finished) << c.name;
    const auto id = load_or_create_device_keys(keys)->device_id();
    EXPECT_EQ(id != old_id, c.finished) << c.name;
    // Finishing adds no rows and keeping the old state removes none, so emptiness still follows
    // rows_deleted.
    EXPECT_EQ(opened->store.is_empty().value(), c.rows_deleted) << c.name;
    const bool under_next = c.finished || c.db_key_written;
    EXPECT_EQ(**secrets->get("db_key"), secret_copy(filled(32, under_next ? 0xbb : 0xaa)))
        << c.name;
    // Opening with the key that db_key now holds proves that the entry and the file agree, in
    // whichever direction the case was settled.
    EXPECT_TRUE(Store::open(path(), key_of(under_next ? 0xbb : 0xaa))) << c.name;
  }
}

TEST_F(KeyedStoreTest, LostFilesAreReportedNotStartedOver) {
  struct Case {
    const char* name;
    bool remove_db_key;
    bool remove_database;
    bool truncate_database;
    std::string error;
  };
  const std::string lost_database = "storage: the database " + path() +
                                    " is missing or empty while the key store holds this "
                                    "device's keys; restore it (nothing was created or changed)";
  const Case cases[] = {
      {"database deleted", false, true, false, lost_database},
      {"database emptied", false, false, true, lost_database},
      {"database key deleted", true, false, false,
       "system keystore: the key store entry db_key is missing while the database " + path() +
           " exists; restore it (nothing was created or changed)"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path());
    auto secrets = std::make_shared<MemorySecretStore>();
    const KeyStore keys(secrets, "core.db");
    // A full first start, device keys included. Their presence is what tells a lost database from
    // a first start that stopped early; with db_key alone the opening goes on, as the next test
    // shows.
    ASSERT_TRUE(open_keyed_store(keys, path()));
    ASSERT_TRUE(load_or_create_device_keys(keys));
    if (c.remove_db_key) {
      ASSERT_TRUE(secrets->remove("db_key"));
    }
    if (c.remove_database) {
      std::filesystem::remove(path());
    }
    if (c.truncate_database) {
      // A zero-length file would open as a new, empty database, so it has to be treated as
      // missing.
      std::filesystem::resize_file(path(), 0);
    }
    const auto writes = secrets->writes();

    auto opened = open_keyed_store(keys, path());
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message(), c.error) << c.name;
    // A refusal changes nothing: no new entry, and a deleted database is not created again.
    // Restoring the lost part is then enough to recover.
    EXPECT_EQ(secrets->writes(), writes) << c.name;
    EXPECT_EQ(std::filesystem::exists(path()), !c.remove_database) << c.name;
  }
}

// With db_key present but no device keys and no file, nothing can have been lost, so the stored
// key is used and the database is created.
TEST_F(KeyedStoreTest, FirstStartStoppedBeforeTheDatabaseWasMadeGoesOn) {
  ASSERT_TRUE(secrets_->put("db_key", filled(32, 0xaa)));
  auto opened = open_keyed_store(keys_, path());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(std::filesystem::exists(path()));
}

TEST_F(KeysTest, MissingDeviceKeysAreRefusedWhereTheyWouldOrphanAProfile) {
  ASSERT_TRUE(load_or_create_device_keys(keys_));
  for (const auto entry : {"device_ed25519", "device_age", "device_net"}) {
    auto secrets = std::make_shared<MemorySecretStore>();
    const KeyStore keys(secrets, "core.db");
    ASSERT_TRUE(load_or_create_device_keys(keys));
    ASSERT_TRUE(secrets->remove(entry));
    // The snapshot includes the three creations. The refusing call must not add to it, whichever
    // entry is missing, so no other entry is created or rewritten on the way to the error.
    const auto writes = secrets->writes();
    auto loaded = load_or_create_device_keys(keys, MissingDeviceKeys::kRefuse);
    ASSERT_FALSE(loaded) << entry;
    EXPECT_EQ(loaded.error().message(),
              std::string("system keystore: the key store entry ") + entry +
                  " is missing while the store holds this device's profile; restore it (nothing "
                  "was created or changed)");
    EXPECT_EQ(secrets->writes(), writes) << entry;
    // The same state is acceptable when creation is allowed, so the refusal depends on the mode
    // and not on the entries.
    EXPECT_TRUE(load_or_create_device_keys(keys, MissingDeviceKeys::kCreate)) << entry;
  }
}

TEST_F(KeyedStoreTest, UnusableNextKeyGivesTheFirstError) {
  struct Case {
    const char* name;
    std::optional<crypto::Bytes> next;
  };
  // The database is under 0xaa and db_key holds 0xbb. The 16-byte entry has the right fill but
  // half the length, so it must not be tried as a key.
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
    // Entries are neither removed nor added: one without a next key, two with one. An unusable
    // db_key_next therefore stays for a later recovery.
    EXPECT_EQ(secrets->names().size(), c.next ? 2u : 1u) << c.name;
  }
}

TEST_F(KeyedStoreTest, KeyStoreFailuresDuringTheFinishAreReturned) {
  make_database(key_of(0xaa));
  ASSERT_TRUE(secrets_->put("db_key", filled(32, 0xbb)));
  // Failing to read the next key replaces the "wrong key" error, since it is then unknown whether
  // the erase could be finished.
  secrets_->fail_get("db_key_next", "cannot read");
  EXPECT_EQ(open_keyed_store(keys_, path()).error(), CoreError::secret("cannot read"));

  auto secrets = std::make_shared<MemorySecretStore>();
  ASSERT_TRUE(secrets->put("db_key", filled(32, 0xbb)));
  ASSERT_TRUE(secrets->put("db_key_next", filled(32, 0xaa)));
  secrets->fail_put("device_net", "disk full");
  EXPECT_EQ(open_keyed_store(KeyStore(secrets, "core.db"), path()).error(),
            CoreError::secret("disk full"));
  // The failed put is not listed, and db_key was not reached. It still differs from the database's
  // key, so a later open can try again.
  EXPECT_EQ(secrets->writes().back(), "device_ed25519");

  secrets = std::make_shared<MemorySecretStore>();
  ASSERT_TRUE(secrets->put("db_key", filled(32, 0xbb)));
  ASSERT_TRUE(secrets->put("db_key_next", filled(32, 0xaa)));
  // The last write of the finish fails here, after all three device keys are stored, and its error
  // is returned as well.
  secrets->fail_put("db_key", "disk full");
  EXPECT_EQ(open_keyed_store(KeyStore(secrets, "core.db"), path()).error(),
            CoreError::secret("disk full"));
}

}  // namespace
}  // namespace tarnwick_core
