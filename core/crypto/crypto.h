// The cryptographic primitives of the core, over libsodium (and OpenSSL for
// HKDF): Ed25519 signing with strict verification, X25519, ChaCha20-Poly1305,
// SHA-256, HMAC-SHA256, HKDF-SHA256, random bytes, hex and base64 texts.
// Every function is safe to call from any thread.
#ifndef TARNWICK_CORE_CRYPTO_CRYPTO_H_
#define TARNWICK_CORE_CRYPTO_CRYPTO_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/crypto/secret_bytes.h"

namespace tarnwick_core::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Digest = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// --- Random source -------------------------------------------------------

void random_bytes(std::span<uint8_t> out);
SecretKey32 random_secret32();

// --- Hashes and key derivation -------------------------------------------

Digest sha256(ByteView data);

// SHA-256 over several pieces fed one after the other.
class Sha256 {
 public:
  Sha256();
  Sha256& update(ByteView data);
  Sha256& update(std::string_view text) { return update(bytes_of(text)); }
  Digest finish();

 private:
  crypto_hash_sha256_state state_;
};

Digest hmac_sha256(ByteView key, ByteView message);

// RFC 5869 HKDF with SHA-256. `length` is at most 255 * 32 bytes.
SecretBytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, size_t length);

// --- Ed25519 -------------------------------------------------------------

// A signing key made from a 32-byte seed. Holds the expanded secret key,
// which is wiped when the object goes.
class Ed25519Signer {
 public:
  explicit Ed25519Signer(const SecretKey32& seed);

  const PublicKey& public_key() const { return public_key_; }
  Signature sign(ByteView message) const;

 private:
  SecretArray<64> secret_key_;
  PublicKey public_key_;
};

// True when the 32 bytes decode to a point of the curve (the check a reader
// applies to a public key it is given; small-order points pass here and are
// refused by verification).
bool ed25519_is_valid_public_key(ByteView key);
// The same check on a key given as hex text (either case).
bool ed25519_is_valid_public_key_hex(std::string_view hex);

// Strict verification: a non-canonical S, a small-order public key or a
// small-order R is refused, as is any failure of the equation.
bool ed25519_verify(const PublicKey& key, ByteView message, const Signature& signature);

// --- X25519 --------------------------------------------------------------

PublicKey x25519_public_key(const SecretKey32& secret);

// The shared secret; nothing when the peer's key gives the all-zero output
// (a small-order point).
std::optional<SecretKey32> x25519_shared(const SecretKey32& secret, const PublicKey& peer);

// --- ChaCha20-Poly1305 (IETF, 12-byte nonce) ------------------------------

using AeadNonce = std::array<uint8_t, 12>;
constexpr size_t kAeadTagSize = 16;

// Appends the ciphertext with its tag to `out`.
void aead_seal(const SecretKey32& key, const AeadNonce& nonce, ByteView plaintext, Bytes& out);

// Appends the plaintext to `out`; false (and `out` unchanged) when the tag
// does not match.
bool aead_open(const SecretKey32& key, const AeadNonce& nonce, ByteView ciphertext,
               SecretBytes& out);

// --- Texts ---------------------------------------------------------------

std::string hex_encode(ByteView bytes);
SecretBytes hex_encode_secret(ByteView bytes);
// Accepts upper and lower case; nothing for an odd length or a non-hex digit.
std::optional<Bytes> hex_decode(std::string_view text);

// RFC 4648 standard alphabet; `padded` chooses trailing '=' or none.
std::string base64_encode(ByteView bytes, bool padded);
// Canonical decoding only: nothing for bad characters, wrong padding or
// leftover bits that are not zero.
std::optional<Bytes> base64_decode(std::string_view text, bool padded);
// The same result as base64_decode(text, true), several times faster, for
// texts that hold nothing secret (ciphertexts): its time depends on the
// text, where base64_decode's does not.
std::optional<Bytes> base64_decode_public(std::string_view text);

}  // namespace tarnwick_core::crypto

#endif  // TARNWICK_CORE_CRYPTO_CRYPTO_H_
