/*
 * Checks the age code against fixed key texts, the age command-line tool and deliberately damaged
 * files. A stored key pair serves the key tests and the files sealed by the tool, while the
 * decryption tests work with an identity generated for each test. Plaintexts come from one
 * deterministic pattern, so a test can rebuild what it expects. The interop tests pass data
 * through a temporary directory and need an age program that the shell can find.
 */
#include "core/crypto/age.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/tests/test_support.h"

namespace tarnwick_core::age {
namespace {

using crypto::Bytes;

// An identity made by age-keygen: its secret line and its public key.
struct KeygenPair {
  std::string identity;
  std::string recipient;
};

KeygenPair keygen_fixture() {
  std::istringstream lines(testing::read_test_data("age_identity.txt"));
  KeygenPair pair;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("AGE-SECRET-KEY-1"))
      pair.identity = line;
    if (line.starts_with("# public key: "))
      pair.recipient = line.substr(14);
  }
  return pair;
}

// The i / 251 term breaks the 256-byte period that i * 7 alone would have: byte 0 is 0 but byte
// 256 is 1. Byte 65536 is 5, so swapped 64 KiB chunks would show in a comparison.
Bytes pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

void write_file(const std::filesystem::path& path, crypto::ByteView bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty, which equals the expected plaintext of size 0, so
// callers check the tool's exit status first.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

int run(const std::string& command) {
  return std::system((command + " 2>&1").c_str());
}

TEST(AgeKeysTest, ReadsAndWritesKeygenTexts) {
  const auto pair = keygen_fixture();
  auto identity = Identity::parse(pair.identity);
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(as_text(identity->text()), pair.identity);
  EXPECT_EQ(identity->recipient().text(), pair.recipient);
  auto recipient = Recipient::parse(pair.recipient);
  ASSERT_TRUE(recipient);
  EXPECT_EQ(*recipient, identity->recipient());
}

TEST(AgeKeysTest, RefusesMalformedTexts) {
  const auto pair = keygen_fixture();
  std::string lower_identity = pair.identity;
  for (auto& c : lower_identity)
    c = static_cast<char>(std::tolower(c));
  std::string upper_recipient = pair.recipient;
  for (auto& c : upper_recipient)
    c = static_cast<char>(std::toupper(c));
  // Both q and p belong to the Bech32 alphabet, so the text keeps valid characters and length and
  // only its checksum is wrong.
  std::string bad_checksum = pair.recipient;
  bad_checksum.back() = bad_checksum.back() == 'q' ? 'p' : 'q';

  for (const std::string& text :
       {lower_identity, pair.recipient, pair.identity + " ", std::string("AGE-SECRET-KEY-1")}) {
    EXPECT_FALSE(Identity::parse(text)) << text;
  }
  for (const std::string& text :
       {upper_recipient, bad_checksum, pair.identity, pair.recipient.substr(0, 60),
        "age1" + pair.recipient.substr(4, 20) + "B" + pair.recipient.substr(25)}) {
    EXPECT_FALSE(Recipient::parse(text)) << text;
  }
}

class AgeInteropTest : public ::testing::TestWithParam<size_t> {
 protected:
  testing::TempDir dir_;
};

TEST_P(AgeInteropTest, AgeToolDecryptsWhatWeEncrypt) {
  const auto identity = Identity::generate();
  const auto plaintext = pattern(GetParam());
  auto file = encrypt(identity.recipient(), plaintext);
  ASSERT_TRUE(file);
  write_file(dir_.file("identity"), identity.text());
  write_file(dir_.file("sealed"), *file);
  ASSERT_EQ(run("age -d -i " + dir_.file("identity").string() + " -o " +
                dir_.file("opened").string() + " " + dir_.file("sealed").string()),
            0);
  EXPECT_EQ(read_file(dir_.file("opened")), plaintext);
}

TEST_P(AgeInteropTest, WeDecryptWhatAgeToolEncrypts) {
  const auto pair = keygen_fixture();
  const auto plaintext = pattern(GetParam());
  write_file(dir_.file("plain"), plaintext);
  ASSERT_EQ(run("age -r " + pair.recipient + " -o " + dir_.file("sealed").string() + " " +
                dir_.file("plain").string()),
            0);
  auto opened = decrypt(*Identity::parse(pair.identity), read_file(dir_.file("sealed")));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), plaintext);
}

// Around the 64 KiB chunk boundary, where the last chunk changes shape.
INSTANTIATE_TEST_SUITE_P(Sizes, AgeInteropTest,
                         ::testing::Values(0, 1, 1024, 65535, 65536, 65537, 2 * 65536, 200000));

class AgeDecryptTest : public ::testing::Test {
 protected:
  Bytes seal(size_t size) { return *encrypt(identity_.recipient(), pattern(size)); }
  std::string error_of(crypto::ByteView file) {
    auto result = decrypt(identity_, file);
    return result ? "decrypted" : result.error().message();
  }

  Identity identity_ = Identity::generate();
};

TEST_F(AgeDecryptTest, RefusesDamagedFiles) {
  const Bytes file = seal(100000);
  const auto text = std::string_view(reinterpret_cast<const char*>(file.data()), file.size());
  // The inner search finds the newline before the MAC line; stepping past it lets the outer one
  // find the newline that ends that line. header_end is then the first payload byte.
  const size_t header_end = text.find('\n', text.find("\n---") + 1) + 1;
  struct Case {
    std::string name;
    Bytes file;
    std::string error;
  };
  std::vector<Case> cases;
  auto flipped = [&](size_t at) {
    Bytes copy = file;
    copy[at] ^= 1;
    return copy;
  };
  cases.push_back({"version", flipped(0), "crypto: malformed age header"});
  Bytes other_mac = file;
  // Swapping one Base64 letter for another keeps the header well formed, so the MAC comparison is
  // what fails. The spot avoids the last character, whose unused bits must be zero.
  other_mac[header_end - 10] = other_mac[header_end - 10] == 'A' ? 'B' : 'A';
  cases.push_back({"mac", other_mac, "crypto: age header MAC mismatch"});
  cases.push_back({"payload", flipped(header_end + 40), "crypto: age payload failed to decrypt"});
  // 100000 bytes fill one chunk of 65536 and part of a second. Keeping the 16-byte nonce, the
  // first chunk and its 16-byte tag cuts exactly at a chunk boundary.
  cases.push_back({"last chunk cut off",
                   Bytes(file.begin(), file.begin() + header_end + 16 + 65536 + 16),
                   "crypto: age payload failed to decrypt"});
  cases.push_back({"no payload nonce", Bytes(file.begin(), file.begin() + header_end + 3),
                   "crypto: truncated age payload"});
  cases.push_back({"other identity", *encrypt(Identity::generate().recipient(), pattern(10)),
                   "crypto: no identity matched any of the recipients"});
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.file), c.error) << c.name;
}

TEST_F(AgeDecryptTest, EmptyLastChunkAfterFullOneIsRefused) {
  Bytes file = seal(65536);
  // Re-sealing is impossible without the key, so check the reader's side: a
  // file of exactly one full chunk decrypts, and appending bytes breaks it.
  EXPECT_EQ(error_of(file), "decrypted");
  // Sixteen bytes are the size of a tag without ciphertext, the shape of an empty last chunk. The
  // first chunk was sealed as the last one and now has data after it.
  file.insert(file.end(), 16, 0);
  EXPECT_EQ(error_of(file), "crypto: age payload failed to decrypt");
}

// The 65537 bytes asked for end one byte into the second of four chunks; the damaged byte belongs
// to the tag of the fourth.
TEST_F(AgeDecryptTest, ReadsNoFurtherThanTheLimit) {
  Bytes file = seal(200000);
  file.back() ^= 1;  // damage in a chunk past the limit goes unnoticed
  auto opened = decrypt(identity_, file, 65537);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), Bytes(pattern(65537)));
}

TEST(AgeEncryptTest, RefusesSmallOrderRecipient) {
  EXPECT_FALSE(encrypt(Recipient(crypto::PublicKey{}), pattern(3)));
}

// Fresh random values must go into each file, and they must have fixed sizes, so that the length
// does not vary between calls.
TEST(AgeEncryptTest, SameMessageGivesDifferentFilesOfEqualLength) {
  const auto identity = Identity::generate();
  const auto a = *encrypt(identity.recipient(), pattern(300));
  const auto b = *encrypt(identity.recipient(), pattern(300));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), b.size());
}

}  // namespace
}  // namespace tarnwick_core::age
