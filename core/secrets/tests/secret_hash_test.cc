/*
 * Checks hashing and verification from both sides: strings from a reference tool must verify, and
 * strings made here must have the expected form and verify again. The other cases alter the
 * string, the factor or the cost and expect refusal. Most use a very cheap cost, which works
 * because verification takes its parameters from the string.
 */
#include "core/secrets/secret_hash.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/tests/test_support.h"

namespace tarnwick_core {
namespace {

// A cheap cost for the cases that only need some valid hash.
constexpr Argon2Cost kCheap{64, 1, 1};

struct Vector {
  AuthFactor factor;
  std::string secret;
  std::string phc;
};

// Reads one vector per line as factor name, secret and PHC string, separated by tabs; a secret
// therefore cannot contain a tab.
std::vector<Vector> reference_vectors() {
  std::istringstream lines(testing::read_test_data("argon2_vectors.txt"));
  std::vector<Vector> vectors;
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find('\t');
    const size_t second = line.find('\t', first + 1);
    const std::string factor = line.substr(0, first);
    const auto& names = json::Describe<AuthFactor>::names;
    // The position of the name becomes the enum value, so names must follow the enum's order. An
    // unknown name would give an index past the last factor.
    const auto index = std::find(names.begin(), names.end(), factor) - names.begin();
    vectors.push_back({static_cast<AuthFactor>(index), line.substr(first + 1, second - first - 1),
                       line.substr(second + 1)});
  }
  return vectors;
}

TEST(SecretHashTest, VerifiesStringsOfTheReferenceTool) {
  const auto vectors = reference_vectors();
  // Without this count an empty data file would pass, as the loop below would check nothing.
  ASSERT_EQ(vectors.size(), 4u);
  for (const Vector& v : vectors) {
    EXPECT_TRUE(verify_secret(v.factor, v.secret, v.phc)) << v.phc;
    EXPECT_FALSE(verify_secret(v.factor, v.secret + "x", v.phc)) << v.phc;
  }
}

TEST(SecretHashTest, ParametersOfTheStringAreThoseUsed) {
  const Vector v = reference_vectors()[1];  // four lanes
  ASSERT_NE(v.phc.find("p=4"), std::string::npos);
  std::string one_lane = v.phc;
  // Only the lane count changes, while salt and hash stay. The right secret now fails, which shows
  // that the lanes are taken from the string.
  one_lane.replace(one_lane.find("p=4"), 3, "p=1");
  EXPECT_FALSE(verify_secret(v.factor, v.secret, one_lane));
}

TEST(SecretHashTest, OwnStringsNameTheFixedCostAndVerify) {
  auto phc = hash_secret(AuthFactor::kPin, "482915");
  ASSERT_TRUE(phc) << phc.error().message();
  const std::string prefix = "$argon2id$v=19$m=65536,t=3,p=1$";
  ASSERT_TRUE(phc->starts_with(prefix)) << *phc;
  const std::string rest = phc->substr(prefix.size());
  const size_t dollar = rest.find('$');
  // Base64 carries 6 bits per character: 128 salt bits need 22 characters and 256 hash bits need
  // 43.
  EXPECT_EQ(dollar, 22u) << "16 salt bytes, unpadded";
  EXPECT_EQ(rest.size() - dollar - 1, 43u) << "32 hash bytes, unpadded";
  EXPECT_TRUE(verify_secret(AuthFactor::kPin, "482915", *phc));
  EXPECT_FALSE(verify_secret(AuthFactor::kPin, "482916", *phc));
}

TEST(SecretHashTest, SaltsDifferAndSecretsAreBoundToTheirFactor) {
  const auto first = hash_secret(AuthFactor::kPassword, "482915aa", kCheap);
  const auto second = hash_secret(AuthFactor::kPassword, "482915aa", kCheap);
  ASSERT_TRUE(first && second);
  // Equal inputs give different strings because each call draws its own salt, so two PHC strings
  // cannot be compared to see whether the secrets match.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(verify_secret(AuthFactor::kPassword, "482915aa", *first));
  EXPECT_FALSE(verify_secret(AuthFactor::kPin, "482915aa", *first));
}

TEST(SecretHashTest, UnreadableStringsNeverVerify) {
  const auto phc = hash_secret(AuthFactor::kPin, "482915", kCheap);
  ASSERT_TRUE(phc);
  // The cut at 30 characters leaves two characters of salt and no hash. The NUL lands just before
  // "t=1", where a reader of C strings would stop early.
  for (const std::string& bad :
       {std::string(), std::string("482915"), phc->substr(0, 30), *phc + "$",
        std::string("$scrypt") + phc->substr(9), std::string(*phc).insert(20, 1, '\0')}) {
    EXPECT_FALSE(verify_secret(AuthFactor::kPin, "482915", bad)) << bad;
  }
}

TEST(SecretHashTest, CostsAboveTheCapAreNeverComputed) {
  // Cheap in memory, so that only the cap can refuse the right secret.
  const struct {
    Argon2Cost cost;
    bool verifies;
  } cases[] = {
      {{8, 64, 1}, true},
      {{8, 65, 1}, false},
      {{128, 1, 16}, true},
      {{136, 1, 17}, false},
  };
  for (const auto& c : cases) {
    const auto phc = hash_secret(AuthFactor::kPin, "482915", c.cost);
    ASSERT_TRUE(phc) << phc.error().message();
    EXPECT_EQ(verify_secret(AuthFactor::kPin, "482915", *phc), c.verifies) << *phc;
  }
  const std::string tail = "$c2FsdHNhbHRzYWx0c2FsdA$aGFzaA";
  EXPECT_TRUE(within_verify_cap("$argon2id$v=19$m=1048576,t=64,p=16" + tail));
  // The 14-digit memory does not fit 32 bits and must not wrap to a small value. The last string
  // has costs within the cap but in the wrong order, which is refused too.
  for (std::string_view costly : {"m=1048577,t=3,p=1", "m=4294967295,t=3,p=1",
                                    "m=99999999999999,t=3,p=1", "m=65536,t=65,p=1",
                                    "m=65536,t=3,p=17", "m=65536,p=1,t=3"}) {
    EXPECT_FALSE(within_verify_cap("$argon2id$v=19$" + std::string(costly) + tail)) << costly;
  }
}

TEST(SecretHashTest, ImpossibleCostIsACryptoError) {
  // 1 KiB is below Argon2's minimum of 8 KiB per lane, so the library itself refuses.
  const auto phc = hash_secret(AuthFactor::kPin, "482915", Argon2Cost{1, 1, 1});
  ASSERT_FALSE(phc);
  EXPECT_EQ(phc.error().kind(), CoreError::Kind::kCrypto);
}

}  // namespace
}  // namespace tarnwick_core
