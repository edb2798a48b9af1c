// Signing and verifying events at the level of bytes: the signing message
// built from an event body's JSON text, the event id, and the strict check
// of an author key and signature given as hex texts. The event records build
// on these; nothing here reads JSON.
#ifndef TARNWICK_CORE_LOG_EVENT_SIGNATURE_H_
#define TARNWICK_CORE_LOG_EVENT_SIGNATURE_H_

#include <string>
#include <string_view>

#include "core/crypto/crypto.h"
#include "core/base/error.h"

namespace tarnwick_core {

// "tarnwick/event/v1", one zero byte, then the body's JSON text.
crypto::Bytes signing_message_of(std::string_view body_json);

// The lowercase hex SHA-256 of a signing message.
std::string event_id_of(crypto::ByteView signing_message);

// The signature over a signing message as 128 lowercase hex digits.
std::string sign_message(const crypto::Ed25519Signer& signer, crypto::ByteView signing_message);

// Checks, in this order, that `author_hex` is 32 bytes of hex (either case)
// forming an Ed25519 public key ("invalid author"), that `sig_hex` is 64
// bytes of hex ("malformed signature"), and that the signature verifies
// strictly ("invalid event signature"); each failure is Protocol.
CoreResult<void> verify_event_signature(std::string_view author_hex, std::string_view sig_hex,
                                        crypto::ByteView signing_message);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_LOG_EVENT_SIGNATURE_H_
