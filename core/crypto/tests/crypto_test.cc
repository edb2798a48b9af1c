/*
 * Compares the primitives with published or independently made answers and checks that altered,
 * malformed or non-canonical input is refused. Expected values are written as hex and turned into
 * fixed-size keys and signatures by the small helpers at the top; the Ed25519 vectors come from a
 * data file. Where no fixed answer exists, one function is checked against another: opening
 * against sealing, and the fast Base64 decoder against the constant-time one.
 */
#include "core/crypto/crypto.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/tests/test_support.h"

namespace tarnwick_core::crypto {
namespace {

using testing::unhex;

std::string hex(ByteView bytes) {
  return hex_encode(bytes);
}

// A wrong length is reported by EXPECT_EQ, which does not stop the test, so the copy is bounded by
// the shorter of the two sizes and the rest of the array stays zero.
template <size_t N>
std::array<uint8_t, N> fixed(std::string_view text) {
  auto bytes = unhex(text);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

SecretKey32 secret(std::string_view text) {
  return SecretKey32(fixed<32>(text));
}

struct SignatureVector {
  SecretKey32 seed;
  PublicKey public_key;
  Bytes message;
  Signature signature;
};

// Signatures made by PyNaCl (tests/data/make_ed25519_vectors.py).
std::vector<SignatureVector> load_signature_vectors() {
  std::istringstream lines(testing::read_test_data("ed25519_vectors.txt"));
  std::vector<SignatureVector> vectors;
  std::string seed, key, message, signature;
  // Each vector is four words separated by white space. An empty message would vanish between two
  // separators, so the file writes it as a dash. A record cut short ends the loop without an
  // error.
  while (lines >> seed >> key >> message >> signature) {
    vectors.push_back({secret(seed), fixed<32>(key), message == "-" ? Bytes{} : unhex(message),
                       fixed<64>(signature)});
  }
  return vectors;
}

TEST(Ed25519Test, MatchesAnIndependentImplementation) {
  const auto vectors = load_signature_vectors();
  // Catches a shortened data file, which would otherwise pass with fewer vectors checked.
  ASSERT_EQ(vectors.size(), 4u);
  for (const auto& v : vectors) {
    Ed25519Signer signer(v.seed);
    EXPECT_EQ(signer.public_key(), v.public_key);
    // Ed25519 signatures are deterministic, so two implementations must agree byte for byte.
    EXPECT_EQ(signer.sign(v.message), v.signature);
    EXPECT_TRUE(ed25519_verify(v.public_key, v.message, v.signature));
  }
}

TEST(Ed25519Test, RefusesAlteredMessageOrSignature) {
  const auto v = load_signature_vectors()[1];
  // The vector used must have a non-empty message, as its first byte is changed.
  Bytes message = v.message;
  message[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(v.public_key, message, v.signature));
  Signature signature = v.signature;
  // Byte 40 lies in S, the second half of the signature; R takes bytes 0 to 31.
  signature[40] ^= 1;
  EXPECT_FALSE(ed25519_verify(v.public_key, v.message, signature));
}

// Adding the group order L to S keeps the verification equation true, so
// only a strict verifier tells the two signatures apart.
TEST(Ed25519Test, RefusesNonCanonicalScalar) {
  const auto v = load_signature_vectors()[1];
  const std::array<uint8_t, 32> order =
      fixed<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Signature malleated = v.signature;
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    // Little-endian addition, lowest byte first. The sum is at most 255 + 255 + 1 = 511, so the
    // low byte is stored and a carry of 0 or 1 moves on.
    carry += malleated[32 + i] + order[i];
    malleated[32 + i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  // S is below L and L is just above 2^252, so the sum stays below 2^254 and fits in 32 bytes.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify(v.public_key, v.message, malleated));
}

// The neutral point as key with R = neutral point and S = 0 satisfies the
// equation for every message; strict verification refuses the small order.
TEST(Ed25519Test, RefusesSmallOrderKey) {
  PublicKey neutral{};
  neutral[0] = 1;
  Signature signature{};
  signature[0] = 1;
  // The key decodes as a curve point, so the refusal below has to come from the small-order check
  // and not from decoding.
  EXPECT_TRUE(ed25519_is_valid_public_key(neutral));
  EXPECT_FALSE(ed25519_verify(neutral, bytes_of("any message"), signature));
}

TEST(Ed25519Test, PublicKeyMustDecodeToACurvePoint) {
  const auto v = load_signature_vectors()[0];
  EXPECT_TRUE(ed25519_is_valid_public_key(v.public_key));
  PublicKey off_curve{};
  off_curve[0] = 2;  // y = 2 gives no x on the curve
  EXPECT_FALSE(ed25519_is_valid_public_key(off_curve));
  EXPECT_FALSE(ed25519_is_valid_public_key(ByteView(v.public_key).first(31)));
}

TEST(HashTest, KnownAnswers) {
  EXPECT_EQ(hex(sha256(bytes_of("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(Sha256().update("a").update("bc").finish()), hex(sha256(bytes_of("abc"))));
  // RFC 4231, test case 2.
  EXPECT_EQ(hex(hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HkdfTest, Rfc5869Vectors) {
  struct Case {
    std::string_view ikm, salt, info;
    size_t length;
    std::string_view okm;
  };
  // Hex of the bytes from first up to, but not including, past, wrapping at 256: run(0xb0, 0x00)
  // gives b0 to ff, 80 bytes. Equal ends give an empty text.
  auto run = [](uint8_t first, uint8_t past) {
    std::string text;
    for (unsigned b = first; b != past; b = (b + 1) & 0xff)
      text += hex(std::vector<uint8_t>{static_cast<uint8_t>(b)});
    return text;
  };
  const std::string long_ikm = run(0x00, 0x50), long_salt = run(0x60, 0xb0),
                    long_info = run(0xb0, 0x00);
  // The cases hold views, so the long strings above must outlive them. The lengths 42 and 82 are
  // 32 + 10 and 32 + 32 + 18, which tests a cut last block.
  const Case cases[] = {
      // A.1: basic case.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // A.2: inputs longer than a block, output of three blocks, the last one cut.
      {long_ikm, long_salt, long_info, 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65"
       "e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // A.3: empty salt and info.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    const auto okm = hkdf_sha256(unhex(c.ikm), unhex(c.salt), unhex(c.info), c.length);
    EXPECT_EQ(hex(okm), c.okm);
  }
}

// RFC 7748, section 6.1.
TEST(X25519Test, Rfc7748KeysAgree) {
  const auto alice = secret("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const auto bob = secret("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  const auto alice_public = x25519_public_key(alice);
  const auto bob_public = x25519_public_key(bob);
  EXPECT_EQ(hex(alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const auto shared = x25519_shared(alice, bob_public);
  ASSERT_TRUE(shared);
  EXPECT_EQ(hex(shared->span()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*shared, *x25519_shared(bob, alice_public));
  EXPECT_FALSE(x25519_shared(alice, PublicKey{}));
}

TEST(AeadTest, RoundTripAndTamper) {
  const auto key = random_secret32();
  // A nonce must not serve twice under one key; this fixed one goes with a key drawn anew on each
  // run.
  const AeadNonce nonce{1, 2, 3};
  Bytes sealed = {0xaa};  // appends after what is there
  aead_seal(key, nonce, bytes_of("attack at dawn"), sealed);
  ASSERT_EQ(sealed.size(), 1 + 14 + kAeadTagSize);

  SecretBytes opened;
  ASSERT_TRUE(aead_open(key, nonce, ByteView(sealed).subspan(1), opened));
  EXPECT_EQ(as_text(opened), "attack at dawn");

  // The last byte belongs to the tag. The failed call must leave the 7 in its output buffer.
  sealed.back() ^= 1;
  SecretBytes untouched = {7};
  EXPECT_FALSE(aead_open(key, nonce, ByteView(sealed).subspan(1), untouched));
  EXPECT_EQ(untouched, SecretBytes{7});
  // Five bytes are fewer than the 16-byte tag, so no plaintext length can be computed from them.
  EXPECT_FALSE(aead_open(key, nonce, ByteView(sealed).first(5), untouched));
}

TEST(TextTest, Hex) {
  EXPECT_EQ(hex_encode(unhex("00ff10")), "00ff10");
  EXPECT_EQ(hex_decode("ABcd"), (Bytes{0xab, 0xcd}));
  // Empty text is a valid result of zero bytes, distinct from the nothing of a refusal.
  EXPECT_EQ(hex_decode(""), Bytes{});
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  EXPECT_FALSE(hex_decode("ab "));
  EXPECT_EQ(as_text(hex_encode_secret(unhex("0a0b"))), "0a0b");
}

// The fast decoder must accept and refuse exactly what the constant-time
// one does.
TEST(TextTest, PublicBase64DecodingAgreesWithTheConstantTimeOne) {
  std::vector<std::string> texts = {"",     "QQ==", "QUI=",   "QUJD",     "QUJDRA==", "Q",
                                    "QQ",   "QQ=",  "QQ===",  "====",     "A===",     "AA=A",
                                    "QR==", "QUJ=", "QUJD=",  "QU JD",    "-_8=",     "QUJD====",
                                    "=QUJ", "Q===", "QUJD\n", "QUJDQUJD", "/+/+"};
  // The explicit length keeps the NUL byte in the text; without it the string would end after QU.
  texts.push_back(std::string("QU\0=", 4));
  // Lengths 1 to 69 cover each remainder modulo 3 and so each padding form, 23 times. The bytes
  // are random, so a failure prints the text to make it repeatable.
  for (size_t length = 1; length < 70; ++length) {
    Bytes bytes(length);
    random_bytes(bytes);
    texts.push_back(base64_encode(bytes, true));
  }
  for (const std::string& text : texts)
    EXPECT_EQ(base64_decode_public(text), base64_decode(text, true)) << "\"" << text << "\"";
}

TEST(TextTest, Base64) {
  EXPECT_EQ(base64_encode(bytes_of("hello"), true), "aGVsbG8=");
  EXPECT_EQ(base64_encode(bytes_of("hello"), false), "aGVsbG8");
  EXPECT_EQ(base64_decode("aGVsbG8=", true),
            Bytes(bytes_of("hello").begin(), bytes_of("hello").end()));
  EXPECT_EQ(base64_decode("aGVsbG8", false)->size(), 5u);
  EXPECT_FALSE(base64_decode("aGVsbG8", true));    // padding missing
  EXPECT_FALSE(base64_decode("aGVsbG8=", false));  // padding present
  // Seven characters carry 42 bits for the 40 of five bytes. The final 8 has value 60, whose two
  // low bits are zero; 9 is 61 and sets one of them.
  EXPECT_FALSE(base64_decode("aGVsbG9", false));   // leftover bits set
  EXPECT_FALSE(base64_decode("aGVs bG8", false));
  EXPECT_FALSE(base64_decode("aG-sbG8", false));  // URL-safe alphabet
}

}  // namespace
}  // namespace tarnwick_core::crypto
