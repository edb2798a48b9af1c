/*
 * Signs small files with the real minisign tool and checks whom signer_display_name names for
 * them, and when SignerCache answers without verifying again. SignerTest makes two key pairs in a
 * scratch folder and decodes the public half of the trusted one; program() writes and signs a
 * file, which the tests then damage, swap or restamp before asking. The cache tests set
 * modification times by hand, because a file's stamp decides whether it counts as a new version,
 * and they read the cache's size to see whether an entry was added.
 */
#include "desktop/agent/signer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;
using tarnwick_platform::testing_support::file_text;
using tarnwick_platform::testing_support::ScratchDir;

constexpr char kMinisign[] = "/usr/bin/minisign";

// Runs Debian's minisign with `arguments`.
void minisign(const std::vector<std::string>& arguments) {
  auto result = tarnwick_platform::run_program(kMinisign, arguments);
  // A failed ASSERT returns from this helper only: the test is marked as failed, but its caller
  // goes on.
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->succeeded()) << result->err;
}

// utime takes whole seconds, so two writes stamped with the same second cannot be told apart by
// their modification time.
void set_modified(const fs::path& path, time_t seconds) {
  const utimbuf times{seconds, seconds};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// Programs signed by Debian's minisign with a trusted key pair and another
// one, as the build signs its own.
class SignerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kMinisign)) << "minisign is missing: run scripts/setup.sh";
    for (const char* name : {"trusted", "other"}) {
      // -W makes a key without a password, so that neither this call nor the later signing stops
      // at a prompt.
      minisign({"-G", "-W", "-p", key(name, "pub"), "-s", key(name, "key")});
    }
    std::ifstream public_key(key("trusted", "pub"));
    std::string line;
    std::getline(public_key, line);
    // The first line of the file is a comment; this second read replaces it with the encoded key.
    std::getline(public_key, line);
    auto decoded = tarnwick_core::minisign::decode_public_key(line);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    trusted_ = *decoded;
  }

  std::string key(const std::string& name, const std::string& kind) const {
    return (scratch_ / (name + "." + kind)).string();
  }

  // A program file of `content`, signed by `signer` under the name `name`.
  fs::path program(const std::string& file, const std::string& content,
                   const std::string& signer = "trusted", const std::string& name = kOwnSigner) {
    const fs::path path = scratch_ / file;
    std::ofstream(path, std::ios::binary) << content;
    // -x puts the signature where signature_path will look for it. -t sets the trusted comment,
    // which is itself covered by the signature and comes back as the signer's name.
    minisign({"-S", "-s", key(signer, "key"), "-m", path.string(), "-x",
              signature_path(path).string(), "-t", name});
    return path;
  }

  ScratchDir scratch_;
  tarnwick_core::minisign::PublicKey trusted_;
};

TEST_F(SignerTest, OnlyAnIntactFileSignedWithTheTrustedKeyNamesItsSigner) {
  struct Case {
    const char* what;
    fs::path path;
    std::optional<std::string> name;
  };
  const fs::path changed = program("changed", "program bytes");
  // Same length, one letter changed, so comparing sizes would not notice it.
  std::ofstream(changed, std::ios::binary) << "program bytez";
  const fs::path unsigned_program = program("unsigned", "program bytes");
  fs::remove(signature_path(unsigned_program));
  const fs::path damaged = program("damaged", "program bytes");
  std::string signature = file_text(signature_path(damaged));
  // Flips one bit in the fifth character of the second line, which holds the encoded signature;
  // the comment line above it stays as it was.
  signature[signature.find('\n') + 5] ^= 1;
  std::ofstream(signature_path(damaged), std::ios::binary) << signature;
  const fs::path another_file = program("another", "other bytes");
  const fs::path borrowed = program("borrowed", "program bytes");
  // This signature is genuine and made with the trusted key, but over "other bytes", so it must
  // not vouch for this file.
  fs::copy_file(signature_path(another_file), signature_path(borrowed),
                fs::copy_options::overwrite_existing);
  // The folder and the FIFO each replace a program that was signed first, so a signature file lies
  // beside them and a missing one cannot be the reason for the refusal.
  const fs::path folder = program("folder", "program bytes");
  fs::remove(folder);
  fs::create_directory(folder);
  const fs::path fifo = program("fifo", "program bytes");
  fs::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

  const Case cases[] = {
      {"signed", program("signed", "program bytes"), std::string(kOwnSigner)},
      {"signed by another name", program("named", "program bytes", "trusted", "Someone Else"),
       std::string("Someone Else")},
      {"one byte changed", changed, std::nullopt},
      {"signed with another key", program("other", "program bytes", "other"), std::nullopt},
      {"no signature", unsigned_program, std::nullopt},
      {"a damaged signature", damaged, std::nullopt},
      {"the signature of another file", borrowed, std::nullopt},
      {"a folder", folder, std::nullopt},
      {"a FIFO, which must not block", fifo, std::nullopt},
      {"no file", scratch_ / "missing", std::nullopt},
  };
  for (const Case& c : cases) {
    // A new cache for each case, so that no answer can come from an earlier one.
    SignerCache cache(trusted_);
    EXPECT_EQ(signer_display_name(cache, c.path), c.name) << c.what;
  }
}

TEST_F(SignerTest, AnUnchangedFileIsVerifiedOnceAndAChangedOneAgain) {
  SignerCache cache(trusted_);
  const fs::path path = program("app", "version one");
  set_modified(path, 1'700'000'000);
  EXPECT_EQ(signer_display_name(cache, path), std::string(kOwnSigner));

  // Same size, same second, no signature any more: the cached answer stands.
  std::ofstream(path, std::ios::binary) << "version two";
  fs::remove(signature_path(path));
  set_modified(path, 1'700'000'000);
  EXPECT_EQ(signer_display_name(cache, path), std::string(kOwnSigner));
  EXPECT_EQ(cache.size(), 1u);

  // Another second is another version, verified again (and found unsigned).
  set_modified(path, 1'700'000'001);
  EXPECT_EQ(signer_display_name(cache, path), std::nullopt);
  // The entry of the earlier second is still held beside the new one, hence two for a single path.
  EXPECT_EQ(cache.size(), 2u);

  // A missing signature is remembered too: signing the file in place without
  // changing its stamp is not noticed.
  program("app", "version two");
  set_modified(path, 1'700'000'001);
  EXPECT_EQ(signer_display_name(cache, path), std::nullopt);
}

TEST_F(SignerTest, FilesThatCannotBeStampedAreNeitherNamedNorCached) {
  SignerCache cache(trusted_);
  const fs::path old = program("old", "program bytes");
  // Ten seconds before 1970: a negative time cannot serve as a stamp, so the file goes unnamed
  // although its signature is good.
  set_modified(old, -10);
  EXPECT_EQ(signer_display_name(cache, old), std::nullopt);
  EXPECT_EQ(signer_display_name(cache, scratch_ / "missing"), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(SignerTest, TheEntryAfterTheLimitEmptiesTheCache) {
  SignerCache cache(trusted_);
  const fs::path path = program("app", "program bytes");
  // Each second is a new version of the same file, giving one entry more than the limit. Nothing
  // is dropped on the way, because the size is tested at the start of a lookup: with a limit of 3,
  // seconds 1 to 4 would leave four entries, and the fifth lookup would empty the cache and add
  // its own.
  for (time_t second = 1; second <= static_cast<time_t>(SignerCache::kMaxEntries) + 1; ++second) {
    set_modified(path, second);
    signer_display_name(cache, path);
  }
  EXPECT_EQ(cache.size(), SignerCache::kMaxEntries + 1);
  // The next lookup empties it first, even for a version it held.
  set_modified(path, 1);
  EXPECT_EQ(signer_display_name(cache, path), std::string(kOwnSigner));
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace tarnwick_agent
