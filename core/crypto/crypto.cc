#include "core/crypto/crypto.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace tarnwick_core::crypto {
namespace {

// libsodium must be initialised once before its random source and its
// optimised implementations are used; the call is thread-safe and idempotent.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready)
    std::abort();
}

// The Ed25519 base point, used to test that a key decodes to a curve point.
constexpr std::array<uint8_t, 32> kBasePoint = {
    0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
    0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};

int base64_variant(bool padded) {
  return padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
}

}  // namespace

void random_bytes(std::span<uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

SecretKey32 random_secret32() {
  SecretKey32 key;
  random_bytes(key.span());
  return key;
}

Digest sha256(ByteView data) {
  ensure_sodium();
  Digest digest;
  crypto_hash_sha256(digest.data(), data.data(), data.size());
  return digest;
}

Sha256::Sha256() {
  ensure_sodium();
  crypto_hash_sha256_init(&state_);
}

Sha256& Sha256::update(ByteView data) {
  crypto_hash_sha256_update(&state_, data.data(), data.size());
  return *this;
}

Digest Sha256::finish() {
  Digest digest;
  crypto_hash_sha256_final(&state_, digest.data());
  return digest;
}

Digest hmac_sha256(ByteView key, ByteView message) {
  ensure_sodium();
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  Digest mac;
  crypto_auth_hmacsha256_final(&state, mac.data());
  sodium_memzero(&state, sizeof state);
  return mac;
}

namespace {
constexpr size_t kDigestSize = std::tuple_size_v<Digest>;
}  // namespace

SecretBytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, size_t length) {
  // Built on libsodium's HMAC rather than OpenSSL's KDF: every age seal and
  // open derives three keys, and OpenSSL looks its algorithms up under a
  // process-wide lock on each derivation, which serialised the threads that
  // seal or open a batch of blobs.
  constexpr size_t kMaxBlocks = 255;
  if (length > kMaxBlocks * kDigestSize)
    std::abort();
  ensure_sodium();
  // An empty salt keys the HMAC with zeros, as RFC 5869 has it for a
  // missing salt; libsodium wants a pointer even for no bytes.
  static const uint8_t kNoBytes = 0;
  crypto_auth_hmacsha256_state state;
  SecretBytes prk(kDigestSize);
  crypto_auth_hmacsha256_init(&state, salt.empty() ? &kNoBytes : salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&state, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&state, prk.data());
  SecretBytes out(length);
  SecretBytes block(kDigestSize);
  for (size_t done = 0, counter = 1; done < length; ++counter) {
    crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
    if (counter > 1)
      crypto_auth_hmacsha256_update(&state, block.data(), block.size());
    crypto_auth_hmacsha256_update(&state, info.data(), info.size());
    const auto counter_byte = static_cast<uint8_t>(counter);
    crypto_auth_hmacsha256_update(&state, &counter_byte, 1);
    crypto_auth_hmacsha256_final(&state, block.data());
    const size_t take = std::min(kDigestSize, length - done);
    std::copy_n(block.begin(), take, out.begin() + static_cast<ptrdiff_t>(done));
    done += take;
  }
  sodium_memzero(&state, sizeof state);
  return out;
}

Ed25519Signer::Ed25519Signer(const SecretKey32& seed) {
  ensure_sodium();
  crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
}

Signature Ed25519Signer::sign(ByteView message) const {
  Signature signature;
  if (crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                           secret_key_.data()) != 0) {
    std::abort();
  }
  return signature;
}

bool ed25519_is_valid_public_key(ByteView key) {
  if (key.size() != 32)
    return false;
  ensure_sodium();
  // Point addition decodes both operands and fails when one is not a point
  // of the curve; libsodium offers no plainer decoding check.
  std::array<uint8_t, 32> sum;
  return crypto_core_ed25519_add(sum.data(), key.data(), kBasePoint.data()) == 0;
}

bool ed25519_is_valid_public_key_hex(std::string_view hex) {
  const auto key = hex_decode(hex);
  return key && ed25519_is_valid_public_key(*key);
}

bool ed25519_verify(const PublicKey& key, ByteView message, const Signature& signature) {
  ensure_sodium();
  // libsodium's verification refuses a non-canonical S and small-order
  // points for the key and for R, which is the strict rule we need.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.data()) == 0;
}

PublicKey x25519_public_key(const SecretKey32& secret) {
  ensure_sodium();
  PublicKey key;
  crypto_scalarmult_base(key.data(), secret.data());
  return key;
}

std::optional<SecretKey32> x25519_shared(const SecretKey32& secret, const PublicKey& peer) {
  ensure_sodium();
  SecretKey32 shared;
  if (crypto_scalarmult(shared.data(), secret.data(), peer.data()) != 0)
    return std::nullopt;
  return shared;
}

void aead_seal(const SecretKey32& key, const AeadNonce& nonce, ByteView plaintext, Bytes& out) {
  ensure_sodium();
  const size_t start = out.size();
  out.resize(start + plaintext.size() + kAeadTagSize);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + start, &written, plaintext.data(),
                                            plaintext.size(), nullptr, 0, nullptr, nonce.data(),
                                            key.data());
  out.resize(start + written);
}

bool aead_open(const SecretKey32& key, const AeadNonce& nonce, ByteView ciphertext,
               SecretBytes& out) {
  ensure_sodium();
  if (ciphertext.size() < kAeadTagSize)
    return false;
  const size_t start = out.size();
  out.resize(start + ciphertext.size() - kAeadTagSize);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data() + start, &written, nullptr,
                                                ciphertext.data(), ciphertext.size(), nullptr, 0,
                                                nonce.data(), key.data()) != 0) {
    out.resize(start);
    return false;
  }
  out.resize(start + written);
  return true;
}

std::string hex_encode(ByteView bytes) {
  if (bytes.empty())
    return {};
  std::string text(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
  text.pop_back();
  return text;
}

SecretBytes hex_encode_secret(ByteView bytes) {
  if (bytes.empty())
    return {};
  SecretBytes text(bytes.size() * 2 + 1);
  sodium_bin2hex(reinterpret_cast<char*>(text.data()), text.size(), bytes.data(), bytes.size());
  text.pop_back();
  return text;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.empty())
    return Bytes{};
  if (text.size() % 2 != 0)
    return std::nullopt;
  Bytes bytes(text.size() / 2);
  size_t written = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &written,
                     &end) != 0 ||
      written != bytes.size() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return bytes;
}

std::string base64_encode(ByteView bytes, bool padded) {
  const int variant = base64_variant(padded);
  std::string text(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
  text.pop_back();  // the terminating zero
  return text;
}

std::optional<Bytes> base64_decode(std::string_view text, bool padded) {
  Bytes bytes(text.size() / 4 * 3 + 3);
  size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &written,
                        &end, base64_variant(padded)) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(written);
  return bytes;
}

namespace {

constexpr uint8_t kNotBase64 = 0xff;

// The value of each character of the standard alphabet; kNotBase64 for the rest.
constexpr std::array<uint8_t, 256> base64_values() {
  std::array<uint8_t, 256> values{};
  values.fill(kNotBase64);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    values[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return values;
}

constexpr std::array<uint8_t, 256> kBase64Values = base64_values();

}  // namespace

std::optional<Bytes> base64_decode_public(std::string_view text) {
  // Padding makes every canonical text a whole number of 4-character groups.
  if (text.size() % 4 != 0)
    return std::nullopt;
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  const size_t digits = text.size() - padding;
  Bytes bytes(text.size() / 4 * 3 - padding);
  uint8_t* out = bytes.data();
  uint32_t acc = 0;
  for (size_t i = 0; i < digits; ++i) {
    const uint8_t value = kBase64Values[static_cast<uint8_t>(text[i])];
    if (value == kNotBase64)
      return std::nullopt;
    acc = (acc << 6) | value;
    if (i % 4 == 3) {
      *out++ = static_cast<uint8_t>(acc >> 16);
      *out++ = static_cast<uint8_t>(acc >> 8);
      *out++ = static_cast<uint8_t>(acc);
    }
  }
  // The last group: 2 digits give one byte and leave 4 bits, 3 digits give
  // two and leave 2; the bits left over must be zero.
  if (padding == 2) {
    if (acc & 0xf)
      return std::nullopt;
    *out = static_cast<uint8_t>(acc >> 4);
  } else if (padding == 1) {
    if (acc & 0x3)
      return std::nullopt;
    out[0] = static_cast<uint8_t>(acc >> 10);
    out[1] = static_cast<uint8_t>(acc >> 2);
  }
  return bytes;
}

}  // namespace tarnwick_core::crypto
