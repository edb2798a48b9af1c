// Verification of minisign signatures: a public key in its base64 text form
// and a signature file (untrusted comment, signature, trusted comment, global
// signature). Only the prehashed form is accepted, in which the Ed25519
// signature covers the BLAKE2b-512 digest of the data; the older form that
// signs the raw data is refused. Pure functions, safe from any thread.
#ifndef TARNWICK_CORE_POLICY_MINISIGN_H_
#define TARNWICK_CORE_POLICY_MINISIGN_H_

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tarnwick_core::minisign {

// The verifier's messages, one per way a check can fail.
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";
inline constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kOtherKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// The key line of a minisign public key file: base64 of "Ed", the key id and
// the Ed25519 key. Surrounding white space is ignored.
tl::expected<PublicKey, std::string> decode_public_key(std::string_view text);

// The BLAKE2b-512 digest that a prehashed signature covers, taken over data
// handed in piece by piece.
class Prehash {
 public:
  using Digest = std::array<uint8_t, crypto_generichash_BYTES_MAX>;

  Prehash();
  void update(std::span<const uint8_t> data);
  Digest digest();

 private:
  crypto_generichash_state state_;
};

// Checks the data whose Prehash gave `digest` against the text of its
// .minisig file as verify() does, and answers the trusted comment the
// signature vouches for.
tl::expected<std::string, std::string> verify_prehashed(const PublicKey& key,
                                                        const Prehash::Digest& digest,
                                                        std::string_view signature_file);

// Checks `data` against the text of its .minisig file: the key ids match, the
// signature verifies over the data's digest, and the global signature over
// the signature and the trusted comment. The error is one of the messages
// above.
tl::expected<void, std::string> verify(const PublicKey& key, std::span<const uint8_t> data,
                                       std::string_view signature_file);

}  // namespace tarnwick_core::minisign

#endif  // TARNWICK_CORE_POLICY_MINISIGN_H_
