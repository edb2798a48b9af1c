// The pairing exchange: how a joining device hands its join request to the
// inviting device over the pairing protocol, how the inviting device checks
// it against its open offer, and the six-digit number both devices show.
//
// The joining device seals its `JoinRequest` to the offer's ephemeral key
// and sends it in a `join` message with the offer's token; the inviting
// device answers `done` when it keeps the request as the pending join, and
// otherwise closes the connection without a word, so that a stranger learns
// nothing about why. The users compare the six digits on both screens
// before the inviting device confirms.
#ifndef TARNWICK_CORE_NET_PAIRING_H_
#define TARNWICK_CORE_NET_PAIRING_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/crypto/age.h"
#include "core/net/quic_peer_net.h"
#include "core/records/pairing.h"
#include "core/state/core.h"
#include "proto/msg.h"
#include "quic/endpoint.h"

namespace tarnwick_core {

// A join is accepted up to this long after its offer was made.
inline constexpr std::chrono::seconds kOfferLifetime{600};
// The join blob after base64 decoding, and the plaintext read from it.
inline constexpr size_t kMaxJoinBlobBytes = 8192;
inline constexpr size_t kMaxJoinPlaintextBytes = 4096;
// How long the joining device waits for the answer after sending.
inline constexpr std::chrono::seconds kJoinAnswerWait{10};
// How long the inviting device waits for the join frame of a device that
// connected on the pairing protocol.
inline constexpr std::chrono::seconds kJoinFrameWait{5};

// The six decimal digits (leading zeros kept) both devices show: the first
// four bytes, big-endian, modulo 1,000,000, of SHA-256 over
// "tarnwick/sas/v2\n" and the offer's token, inviter and node_id and the
// request's device_id, age_recipient and node_id, each followed by "\n".
std::string sas_code(const PairingOffer& offer, const JoinRequest& request);

// The join blob: the compact JSON of `request` sealed in the age format to
// `recipient`, as padded standard base64. Crypto when sealing fails.
CoreResult<std::string> seal_join_request(const JoinRequest& request,
                                          const age::Recipient& recipient);

// Opens a decoded join blob with the offer's ephemeral identity and checks
// the request: Protocol "invalid pairing request" for a blob over
// kMaxJoinBlobBytes or a device_id, node_id or label out of bounds, Crypto
// with the decryptor's text, Protocol with the JSON reader's text, Protocol
// "invalid recipient".
CoreResult<JoinRequest> read_join_request(crypto::ByteView blob, const age::Identity& identity);

// Keeps the join request carried by `token` and `blob` as the pending join
// when an offer is open without one, the offer is at most kOfferLifetime
// old at `now`, the token matches, the blob opens, the request names the
// connecting endpoint `remote_node_id` and not this device itself. False
// otherwise, with nothing changed and no reason kept. The caller holds the
// state lock.
bool pairing_accept_join(CoreState& state, std::chrono::steady_clock::time_point now,
                         std::string_view remote_node_id, std::string_view token,
                         std::string_view blob);

// The joining device's side: connects to `node_id` at `addresses` over the
// pairing protocol, sends `join` and waits kJoinAnswerWait for `done`.
// Connection failures are Network errors; anything but `done` once the
// connection is up, whether the inviting device closed it while the
// request was still being sent or after, is Protocol "the other device did
// not accept the request".
asio::awaitable<CoreResult<void>> pairing_dial(std::shared_ptr<tarnwick_quic::Endpoint> endpoint,
                                               std::string node_id,
                                               std::vector<PeerAddress> addresses,
                                               tarnwick_proto::Msg join);

// The inviting device's side of one incoming connection on the pairing
// protocol. It tells the dialer nothing: every refusal just closes the
// connection, as does a join frame that has not arrived within
// kJoinFrameWait, or a core gone meanwhile; a malformed frame is told to
// `on_malformed_frame` too. It holds the core only for the steps that need
// it.
asio::awaitable<void> serve_pairing(tarnwick_quic::Connection& conn,
                                    const std::weak_ptr<Core>& core,
                                    const MalformedFrameReport& on_malformed_frame);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_NET_PAIRING_H_
