/*
 * Frames an event body's JSON text as the message that is hashed for the event's id and signed by
 * its author, and checks such signatures. The id, the signature and the check must all be given
 * the same message, so one changed byte of the JSON changes the id and makes the signature fail.
 */
#include "core/log/event_signature.h"

#include <algorithm>

namespace tarnwick_core {
namespace {

// The zero byte is part of the prefix, so the literal carries its length.
constexpr std::string_view kSigningPrefix("tarnwick/event/v1\0", 18);

}  // namespace

crypto::Bytes signing_message_of(std::string_view body_json) {
  // Sized up front because both copies write in place: 18 prefix bytes, then the JSON from offset
  // 18.
  crypto::Bytes message(kSigningPrefix.size() + body_json.size());
  const auto body_start = std::copy(kSigningPrefix.begin(), kSigningPrefix.end(), message.begin());
  std::copy(body_json.begin(), body_json.end(), body_start);
  return message;
}

std::string event_id_of(crypto::ByteView signing_message) {
  return crypto::hex_encode(crypto::sha256(signing_message));
}

std::string sign_message(const crypto::Ed25519Signer& signer, crypto::ByteView signing_message) {
  return crypto::hex_encode(signer.sign(signing_message));
}

CoreResult<void> verify_event_signature(std::string_view author_hex, std::string_view sig_hex,
                                        crypto::ByteView signing_message) {
  const auto author = crypto::hex_decode(author_hex);
  if (!author || author->size() != 32 || !crypto::ed25519_is_valid_public_key(*author)) {
    return fail(CoreError::protocol("invalid author"));
  }
  const auto sig = crypto::hex_decode(sig_hex);
  // The size test keeps the copy below within the fixed-size signature.
  if (!sig || sig->size() != 64)
    return fail(CoreError::protocol("malformed signature"));
  crypto::PublicKey key;
  std::copy(author->begin(), author->end(), key.begin());
  crypto::Signature signature;
  std::copy(sig->begin(), sig->end(), signature.begin());
  if (!crypto::ed25519_verify(key, signing_message, signature)) {
    return fail(CoreError::protocol("invalid event signature"));
  }
  return {};
}

}  // namespace tarnwick_core
