/*
 * Exercises SealedSecretFiles, which keeps a named secret as a sealed .bin file in one folder and
 * the 32-byte key that opens it in a file elsewhere. The fixture gives each test a fresh folder
 * for both; the first put creates the key, and tests then inspect, damage or remove the files
 * directly and read them back through the same store or a second one. A get has three outcomes
 * that the tests keep apart: an error, success with no value, and success with bytes.
 */
#include "platform/sealed_secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/tests/scratch_dir.h"

namespace tarnwick_platform {
namespace {

namespace fs = std::filesystem;
using testing_support::file_text;
using Bytes = SealedSecretFiles::Bytes;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The mask drops the file type and keeps the permission bits, so the result compares with a plain
// octal mode such as 0600.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class SealedSecretsTest : public testing::Test {
 protected:
  // Only the secrets folder is made here, because a put fails without it. The key's folder is left
  // to the store, which creates it with the key.
  SealedSecretsTest() { fs::create_directory(secrets()); }

  fs::path secrets() const { return dir_ / "secrets"; }
  fs::path host_key() const { return dir_ / "etc" / "host.key"; }

  // Must stay above store_: members are initialized in the order of declaration, and store_ takes
  // its paths from dir_.
  testing_support::ScratchDir dir_;
  SealedSecretFiles store_{secrets(), host_key()};
  // The zero byte and the bytes above 0x7f would show a store that handled secrets as text; the
  // readable tail is what a test looks for in the sealed file.
  const Bytes secret_{0x00, 0x01, 0xfe, 0xff, 's', 'e', 'c', 'r', 'e', 't'};
};

TEST_F(SealedSecretsTest, AnEntryNeverWrittenIsNoneAndNoError) {
  auto got = store_.get("core_db_key");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_FALSE(got->has_value());
}

TEST_F(SealedSecretsTest, PutThenGetReturnsTheBytesAndASecondPutReplacesThem) {
  ASSERT_TRUE(store_.put("core_db_key", secret_));
  EXPECT_EQ(store_.get("core_db_key").value(), secret_);

  Bytes replacement{'n', 'e', 'w'};
  ASSERT_TRUE(store_.put("core_db_key", replacement));
  EXPECT_EQ(store_.get("core_db_key").value(), replacement);

  // An empty secret is a stored value, not a missing one: get must hold an empty Bytes here.
  ASSERT_TRUE(store_.put("empty", {}));
  EXPECT_EQ(store_.get("empty").value(), Bytes{});
}

TEST_F(SealedSecretsTest, TheFileHoldsNoPlainBytesAndIsPrivate) {
  ASSERT_TRUE(store_.put("core_device_ed25519", secret_));
  fs::path file = secrets() / "core_device_ed25519.bin";
  EXPECT_EQ(file_text(file).find("secret"), std::string::npos);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(secrets() / "core_device_ed25519.tmp"));
}

TEST_F(SealedSecretsTest, HostKeyIsCreatedOnceRootOnly) {
  ASSERT_TRUE(store_.put("a", secret_));
  EXPECT_EQ(fs::file_size(host_key()), 32u);
  EXPECT_EQ(mode_of(host_key()), 0400u);
  EXPECT_EQ(mode_of(host_key().parent_path()), 0700u);
  EXPECT_EQ(fs::directory_iterator(host_key().parent_path())->path(), host_key());

  // Another store on the same machine reads what the first one sealed.
  SealedSecretFiles again(secrets(), host_key());
  EXPECT_EQ(again.get("a").value(), secret_);
}

TEST_F(SealedSecretsTest, NamesOutsideLettersDigitsAndUnderscoreAreRefused) {
  // A name becomes part of a file name, so "../x" would otherwise lead out of the folder. The last
  // case catches a check that overlooks a trailing line feed.
  for (std::string name : {"", "a-b", "a.b", "caf\xc3\xa9", "a b", "../x", "a/b", "x\n"}) {
    EXPECT_EQ(store_.put(name, secret_).error(), "invalid secret name") << name;
    EXPECT_EQ(store_.get(name).error(), "invalid secret name") << name;
  }
  EXPECT_TRUE(fs::is_empty(secrets()));
  EXPECT_TRUE(store_.put("Core_DB_key9", secret_));
}

TEST_F(SealedSecretsTest, SealedFilesDoNotOpenUnderAnotherHostKey) {
  ASSERT_TRUE(store_.put("core_db_key", secret_));
  SealedSecretFiles other_machine(secrets(), dir_ / "other" / "host.key");
  auto got = other_machine.get("core_db_key");
  ASSERT_FALSE(got.has_value());
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(got.error().rfind("sealed secret: ", 0), 0u) << got.error();
}

TEST_F(SealedSecretsTest, AMissingHostKeyIsNamedAndNotReplacedByAReader) {
  ASSERT_TRUE(store_.put("core_db_key", secret_));
  fs::remove(host_key());

  SealedSecretFiles restarted(secrets(), host_key());
  auto got = restarted.get("core_db_key");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "sealed secret: the host key " + host_key().string() +
                             " is missing, so the secrets sealed under it cannot be opened");
  // A key created by the reader could not open the files sealed before, and would hide that the
  // real one is gone.
  EXPECT_FALSE(fs::exists(host_key()));
}

TEST_F(SealedSecretsTest, RemovedEntriesReadAsNeverWritten) {
  ASSERT_TRUE(store_.put("core_db_key_next", secret_));
  ASSERT_TRUE(store_.remove("core_db_key_next"));
  EXPECT_FALSE(fs::exists(secrets() / "core_db_key_next.bin"));
  // value() throws on an error, so false here means a successful read that found no entry.
  EXPECT_FALSE(store_.get("core_db_key_next").value());
  // Removing an entry that is already gone succeeds, so a removal can be repeated.
  EXPECT_TRUE(store_.remove("core_db_key_next"));
  EXPECT_EQ(store_.remove("a.b").error(), kInvalidSecretName);
}

TEST_F(SealedSecretsTest, DamagedFilesAreErrorsNotValues) {
  ASSERT_TRUE(store_.put("k", secret_));
  fs::path file = secrets() / "k.bin";
  std::string sealed = file_text(file);
  // A flipped bit always damages the byte; writing a fixed byte would not
  // when the sealed file already holds it there.
  std::string flipped = sealed;
  flipped[30] = static_cast<char>(flipped[30] ^ 0x01);
  // An empty file, one cut to at most 39 bytes and one of full length with a single bit changed
  // must all be errors; none may pass for an entry never written.
  for (std::string damaged : {std::string(), sealed.substr(0, 39), flipped}) {
    write_text(file, damaged);
    EXPECT_FALSE(store_.get("k").has_value());
  }
}

TEST_F(SealedSecretsTest, ALeftoverTemporaryFileIsIgnoredAndOverwritten) {
  ASSERT_TRUE(store_.put("k", secret_));
  // Stands for a put that was cut short: get must not read it, and the next put must get past it.
  write_text(secrets() / "k.tmp", "half a write");
  EXPECT_EQ(store_.get("k").value(), secret_);
  ASSERT_TRUE(store_.put("k", Bytes{'2'}));
  EXPECT_EQ(store_.get("k").value(), Bytes{'2'});
  EXPECT_FALSE(fs::exists(secrets() / "k.tmp"));
}

TEST_F(SealedSecretsTest, FailuresCarryTheSystemText) {
  SealedSecretFiles no_folder(dir_ / "missing", host_key());
  auto put = no_folder.put("k", secret_);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error(), "No such file or directory");

  fs::create_directories(dir_ / "bad");
  // Five bytes are no key, and the put must report that file instead of sealing under it.
  write_text(dir_ / "bad" / "host.key", "short");
  SealedSecretFiles bad_key(secrets(), dir_ / "bad" / "host.key");
  EXPECT_NE(bad_key.put("k", secret_).error().find("not a 32-byte key"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick_platform
