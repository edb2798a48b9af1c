// The age file format, version 1, for X25519 recipients: the recipient and
// identity texts ("age1...", "AGE-SECRET-KEY-1..."), encryption of a message
// to one recipient and its decryption with one identity. Files are written
// in the binary form, not ASCII-armoured. Used for the device's identity,
// the event blobs that travel between devices and the pairing request.
#ifndef TARNWICK_CORE_CRYPTO_AGE_H_
#define TARNWICK_CORE_CRYPTO_AGE_H_

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "core/crypto/crypto.h"
#include "core/base/error.h"
#include "core/crypto/secret_bytes.h"

namespace tarnwick_core::age {

// The public half: an X25519 public key.
class Recipient {
 public:
  explicit Recipient(const crypto::PublicKey& key) : key_(key) {}

  // Reads the lowercase Bech32 text "age1..."; Crypto on any other text.
  static CoreResult<Recipient> parse(std::string_view text);

  const crypto::PublicKey& key() const { return key_; }
  std::string text() const;

  friend bool operator==(const Recipient&, const Recipient&) = default;

 private:
  crypto::PublicKey key_;
};

class Identity;

// Encrypts `plaintext` to `recipient` under a fresh random file key. Crypto
// when the recipient is a key of small order.
CoreResult<crypto::Bytes> encrypt(const Recipient& recipient, crypto::ByteView plaintext);

// Decrypts an age file with `identity`. Reads at most `max_plaintext` bytes
// of plaintext: the payload chunks past that limit are neither decrypted nor
// checked. Crypto when the header cannot be read, no stanza opens with the
// identity, the header MAC does not match or the payload fails to decrypt.
CoreResult<SecretBytes> decrypt(const Identity& identity, crypto::ByteView file,
                                size_t max_plaintext = std::numeric_limits<size_t>::max());

// The secret half: an X25519 secret key, wiped when the object goes.
class Identity {
 public:
  explicit Identity(const SecretKey32& secret);

  // A new identity from the operating system's random source.
  static Identity generate();
  // Reads the uppercase Bech32 text "AGE-SECRET-KEY-1..." with nothing
  // around it; Crypto on any other text.
  static CoreResult<Identity> parse(std::string_view text);

  // The identity's text, itself a secret.
  SecretBytes text() const;
  const Recipient& recipient() const { return recipient_; }

 private:
  friend CoreResult<SecretBytes> decrypt(const Identity&, crypto::ByteView, size_t);

  SecretKey32 secret_;
  Recipient recipient_;
};

}  // namespace tarnwick_core::age

#endif  // TARNWICK_CORE_CRYPTO_AGE_H_
