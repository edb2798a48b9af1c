/*
 * Signs a millisecond time and checks such signatures; both sides work on the bytes time_message
 * makes of the number, so a change to that function breaks verification between devices that
 * differ in it.
 */
#include "core/net/signed_time.h"

#include <algorithm>

namespace tarnwick_core {

SignedTime sign_time(const crypto::Ed25519Signer& signer, int64_t unix_ms) {
  const auto signature = signer.sign(tarnwick_proto::time_message(unix_ms));
  return {unix_ms, crypto::hex_encode(signature)};
}

bool verify_signed_time(const SignedTime& time, std::string_view device_id) {
  if (time.unix_ms <= 0)
    return false;
  const auto sig = crypto::hex_decode(time.sig);
  if (!sig || sig->size() != crypto::Signature{}.size())
    return false;
  const auto key = crypto::hex_decode(device_id);
  if (!key || key->size() != crypto::PublicKey{}.size() ||
      !crypto::ed25519_is_valid_public_key(*key))
    return false;
  crypto::PublicKey public_key;
  crypto::Signature signature;
  // The size checks above make these copies fit: both targets are fixed arrays.
  std::copy(key->begin(), key->end(), public_key.begin());
  std::copy(sig->begin(), sig->end(), signature.begin());
  return crypto::ed25519_verify(public_key, tarnwick_proto::time_message(time.unix_ms), signature);
}

}  // namespace tarnwick_core
