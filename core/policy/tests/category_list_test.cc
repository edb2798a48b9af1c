/*
 * Runs the list verifier against keys and signatures that the installed minisign makes anew for
 * each fixture test. SetUp creates two key pairs, signs one small list with the first through the
 * project's script, and keeps the printed public key and the signature text. The tests then alter
 * copies of these inputs and compare the result or the exact error. The last test needs no tools
 * and reads list text directly.
 */
#include "core/policy/category_list.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/policy/minisign.h"
#include "core/tests/test_support.h"

namespace tarnwick_core {
namespace {

namespace fs = std::filesystem;

constexpr char kMinisign[] = "/usr/bin/minisign";
// The repository root is taken to be three levels above the test data directory; the signing
// script is found from it.
const fs::path kRepository = fs::path(TWK_TEST_DATA_DIR).parent_path().parent_path().parent_path();

std::string read_file(const fs::path& path) {
  // Binary mode keeps the bytes as they are on disk, which matters for text that is altered at
  // exact positions.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The standard output of a command line made only of the test's own paths.
std::string output_of(const std::string& command) {
  std::string out;
  // Input comes from /dev/null so that a tool that asks a question meets the end of input and does
  // not wait for ever. The pipe is read to its end before pclose, which waits for the command and
  // gives its exit status.
  if (FILE* pipe = popen((command + " </dev/null").c_str(), "r")) {
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
      out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  return out;
}

// Key pairs and signatures made by Debian's minisign for each test: the list
// is signed through the project's signing script.
class CategoryListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kMinisign)) << "minisign is missing: run scripts/setup.sh";
    // -W makes the secret keys without a password, so that signing needs no terminal.
    for (const char* name : {"ours", "other"})
      output_of(std::string(kMinisign) + " -G -W -p " + key(name, "pub") + " -s " +
                key(name, "key") + " >/dev/null");
    // The temporary stream is closed at the end of this statement, so the whole list is on disk
    // before the script reads it.
    std::ofstream(list_path_) << kList;
    const std::string printed = output_of((kRepository / "scripts/sign_category_list.sh").string() +
                                          " " + key("ours", "key") + " " + list_path_.string());
    const std::string prefix = "TWK_CATEGORY_LIST_PUBLIC_KEY=";
    ASSERT_TRUE(printed.starts_with(prefix)) << printed;
    // The key runs from the end of the prefix to the first line feed; the line feed's position
    // less the prefix length is its size.
    public_key_ = printed.substr(prefix.size(), printed.find('\n') - prefix.size());
    signature_ = read_file(list_path_.string() + ".minisig");
  }

  std::string key(const std::string& name, const std::string& kind) const {
    return dir_.file(name + "." + kind).string();
  }

  // A signature of `list` by minisign itself, with its extra options.
  std::string minisign_signature(const std::string& name, const std::string& options) {
    const fs::path sig = dir_.file(name + ".minisig");
    output_of(std::string(kMinisign) + " -S " + options + " -s " + key(name, "key") + " -m " +
              list_path_.string() + " -x " + sig.string() + " >/dev/null");
    return read_file(sig);
  }

  // Holds a comment, a blank line, and one domain twice, the first time with capitals and a final
  // dot, so five lines give two domains.
  static constexpr char kList[] = "# adult sites\nExample.NET.\n\ncdn.example.com\nexample.net\n";
  testing::TempDir dir_;
  // Declared after dir_ because members are initialized in that order and this one uses it.
  fs::path list_path_ = dir_.file("categories.txt");
  std::string public_key_;
  std::string signature_;
};

TEST_F(CategoryListTest, GoodSignatureLoadsTheNormalizedDomains) {
  const auto domains = verify_category_list(public_key_, bytes_of(kList), signature_);
  ASSERT_TRUE(domains) << domains.error().message();
  EXPECT_EQ(*domains, (CategorySet{"example.net", "cdn.example.com"}));
}

TEST_F(CategoryListTest, EveryFaultIsRejectedWithTheVerifiersMessage) {
  std::string flipped_list = kList;
  flipped_list[flipped_list.find("cdn")] = 'x';
  std::string flipped_signature = signature_;
  // The character at index 29 of the base64 line holds bits of decoded bytes 21 and 22, which lie
  // within the signature at 10 to 73. The swap stays in the base64 alphabet, so decoding and the
  // key id still pass and the signature check itself must fail.
  char& in_signature = flipped_signature[flipped_signature.find('\n') + 30];
  in_signature = in_signature == 'A' ? 'B' : 'A';
  std::string other_comment = signature_;
  // The leading line feed keeps the search from matching inside "untrusted comment: ". The 18
  // characters searched for are skipped, and the next eight are overwritten.
  other_comment.replace(other_comment.find("\ntrusted comment: ") + 18, 8, "CATEGORY");
  const std::string other_pub = read_file(key("other", "pub"));
  // Leaves the key line with its line feed, which decode_public_key trims.
  const std::string other_key = other_pub.substr(other_pub.find('\n') + 1);
  const std::string by_other_key = minisign_signature("other", "");
  const std::string legacy = minisign_signature("ours", "-l");

  struct Case {
    const char* what;
    std::string key;
    std::string list;
    std::string signature;
    std::string_view message;
  };
  // The messages also pin the order of the checks: a key that differs must give kOtherKey,
  // although its signature would not verify either.
  const Case cases[] = {
      {"placeholder key", std::string(kPlaceholderPublicKey), kList, signature_,
       minisign::kInvalidEncoding},
      {"signed by another key", public_key_, kList, by_other_key, minisign::kOtherKey},
      {"checked with another key", other_key, kList, signature_, minisign::kOtherKey},
      {"one byte of the list changed", public_key_, flipped_list, signature_,
       minisign::kVerificationFailed},
      {"one byte of the signature changed", public_key_, kList, flipped_signature,
       minisign::kVerificationFailed},
      {"trusted comment changed", public_key_, kList, other_comment, minisign::kVerificationFailed},
      {"legacy signature", public_key_, kList, legacy, minisign::kUnsupportedAlgorithm},
      {"signature file cut short", public_key_, kList,
       signature_.substr(0, signature_.find("trusted comment")), minisign::kInvalidEncoding},
      {"empty signature file", public_key_, kList, "", minisign::kInvalidEncoding},
      {"signature line not base64", public_key_, kList,
       "untrusted comment: x\n!!!!\ntrusted comment: y\nAAAA\n", minisign::kInvalidEncoding},
  };
  for (const auto& c : cases) {
    const auto result = verify_category_list(c.key, bytes_of(c.list), c.signature);
    // Stops the test on an unexpected success, since error() may be read only from a failed
    // result.
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), CoreError::crypto(std::string(c.message))) << c.what;
  }
  const auto placeholder = verify_category_list(kPlaceholderPublicKey, bytes_of(kList), signature_);
  // The loop compares error values; this compares the full text once, with the prefix that the
  // error type adds.
  EXPECT_EQ(placeholder.error().message(), "crypto: Invalid encoding in minisign data");
}

TEST_F(CategoryListTest, LineEndingsAndTheUntrustedCommentDoNotMatter) {
  // A carriage return left on the trusted comment would become part of the signed bytes and break
  // the global signature, so this passes only if it is removed.
  std::string crlf;
  for (char c : signature_)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify_category_list(public_key_, bytes_of(kList), crlf));
  EXPECT_TRUE(verify_category_list(public_key_, bytes_of(kList), signature_ + "\n\n"));
  // Trailing blank lines are dropped, but a fifth line with text makes the count wrong.
  EXPECT_FALSE(verify_category_list(public_key_, bytes_of(kList), signature_ + "extra line\n"));
  // The untrusted comment is not signed.
  std::string other_untrusted = signature_;
  // Inserted before the first line feed, so the text lands at the end of the untrusted comment and
  // its prefix stays whole.
  other_untrusted.insert(other_untrusted.find('\n'), " (copied)");
  EXPECT_TRUE(verify_category_list(public_key_, bytes_of(kList), other_untrusted));
}

TEST(ReadCategoryListTest, SkipsCommentsBlanksAndRepeats) {
  // The last entry has no line feed and repeats the first, which ends in a carriage return; both
  // must come out as the same name.
  EXPECT_EQ(read_category_list("a.example\r\n  B.Example.  \n#c.example\n\n\na.example"),
            (CategorySet{"a.example", "b.example"}));
  EXPECT_TRUE(read_category_list("").empty());
}

}  // namespace
}  // namespace tarnwick_core
