/*
 * Runs both ends of a pairing join. The joining side sends one join frame and takes nothing but a
 * Done frame as success. The inviting side first looks for a pending offer, then waits for the
 * frame and has pairing_accept_join test it under the state lock before answering. An accepted
 * request is kept in the pending pairing, which from then on admits no second one. From the offer
 * and the request, sas_code derives six digits that come out equal wherever the same values are
 * held.
 */
#include "core/net/pairing.h"

#include <sodium.h>

#include "core/base/text.h"
#include "core/crypto/crypto.h"
#include "core/net/quic_peer_net.h"
#include "proto/frame.h"

namespace tarnwick_core {
namespace {

using tarnwick_proto::Msg;

constexpr size_t kMaxLabelCharacters = 64;
constexpr std::string_view kInvalidRequest = "invalid pairing request";

// Byte for byte, in time independent of where the texts differ.
bool same_token(std::string_view offered, std::string_view presented) {
  // sodium_memcmp reads the given number of bytes from both texts, so the lengths must be equal
  // before it is called.
  return offered.size() == presented.size() &&
         sodium_memcmp(offered.data(), presented.data(), offered.size()) == 0;
}

// A clock that reads earlier than the offer counts as no time at all.
bool within_offer_lifetime(std::chrono::steady_clock::time_point created_at,
                           std::chrono::steady_clock::time_point now) {
  // The difference is signed, so an earlier reading gives a negative age and passes. An age of
  // exactly kOfferLifetime still passes too.
  return now - created_at <= kOfferLifetime;
}

asio::awaitable<CoreResult<Msg>> read_frame(tarnwick_quic::Stream& stream) {
  auto frame = co_await tarnwick_proto::read_msg_frame(stream);
  if (!frame)
    co_return fail(frame_read_error(frame.error()));
  co_return std::move(*frame);
}

CoreError not_accepted() {
  return CoreError::protocol("the other device did not accept the request");
}

// The inviting device turns a join away by closing the connection with
// code 0 and no answer, at whatever moment its refusal reaches us.
bool closed_as_refusal(const tarnwick_quic::Connection& conn) {
  return conn.peer_close_code() == 0;
}

// The join frame from a device that connected on the pairing protocol.
asio::awaitable<CoreResult<Msg>> read_join(tarnwick_quic::Connection& conn,
                                           std::optional<tarnwick_quic::Stream>& stream) {
  auto accepted = co_await conn.accept_stream();
  if (!accepted)
    co_return fail(CoreError::network(accepted.error().text));
  // The stream goes into the caller's variable because it must outlive this coroutine:
  // serve_pairing answers on the same stream.
  stream = std::move(*accepted);
  co_return co_await read_frame(*stream);
}

}  // namespace

std::string sas_code(const PairingOffer& offer, const JoinRequest& request) {
  crypto::Sha256 hash;
  hash.update("tarnwick/sas/v2\n");
  // Two devices get the same digits only if they hash these texts in the same order; the newline
  // after each one marks where it ends.
  for (const std::string* text : {&offer.token, &offer.inviter, &offer.node_id, &request.device_id,
                                  &request.age_recipient, &request.node_id}) {
    hash.update(*text).update("\n");
  }
  const crypto::Digest digest = hash.finish();
  // The first four digest bytes are read as a big-endian number and cut to six digits. Bytes 00 0f
  // 42 47 make 1000007, whose remainder is 7, and the zeros put in front give "000007".
  const uint32_t first = uint32_t(digest[0]) << 24 | uint32_t(digest[1]) << 16 |
                         uint32_t(digest[2]) << 8 | uint32_t(digest[3]);
  std::string digits = std::to_string(first % 1'000'000);
  return std::string(6 - digits.size(), '0') + digits;
}

CoreResult<std::string> seal_join_request(const JoinRequest& request,
                                          const age::Recipient& recipient) {
  std::string json;
  json::write(json, request);
  auto sealed = age::encrypt(recipient, crypto::bytes_of(json));
  if (!sealed)
    return fail(sealed.error());
  return crypto::base64_encode(*sealed, true);
}

CoreResult<JoinRequest> read_join_request(crypto::ByteView blob, const age::Identity& identity) {
  // An oversized blob is refused before any decryption work, and the plaintext has a limit of its
  // own in the call below.
  if (blob.size() > kMaxJoinBlobBytes)
    return fail(CoreError::protocol(std::string(kInvalidRequest)));
  auto plaintext = age::decrypt(identity, blob, kMaxJoinPlaintextBytes);
  if (!plaintext)
    return fail(plaintext.error());
  auto request = json::read_text<JoinRequest>(as_text(*plaintext));
  if (!request)
    return fail(CoreError::protocol(request.error().text()));
  // Both ids must be valid Ed25519 public keys in hex before the request is passed on. A label of
  // exactly 64 characters is still accepted.
  if (!crypto::ed25519_is_valid_public_key_hex(request->device_id) ||
      !crypto::ed25519_is_valid_public_key_hex(request->node_id) ||
      count_characters(request->label) > kMaxLabelCharacters)
    return fail(CoreError::protocol(std::string(kInvalidRequest)));
  // The parsed recipient is discarded; parsing only proves that the text kept in the request is
  // usable later.
  if (!age::Recipient::parse(request->age_recipient))
    return fail(CoreError::protocol("invalid recipient"));
  return std::move(*request);
}

// The caller holds the state lock for the whole call, so testing for an earlier join and storing
// this one are a single step, and two connections cannot both fill the offer. A refused attempt
// stores no join, so an offer that was still open can take a later one. The node id in the request
// must be that of the connection it came over, so a blob passed on by another node is refused.
bool pairing_accept_join(CoreState& state, std::chrono::steady_clock::time_point now,
                         std::string_view remote_node_id, std::string_view token,
                         std::string_view blob) {
  auto& pending = state.peer.pending_pairing;
  // The offer, its age and the token are checked first, so a caller without the right token never
  // causes a decryption.
  if (!pending || pending->join || !within_offer_lifetime(pending->created_at, now) ||
      !same_token(pending->offer.token, token))
    return false;
  const auto decoded = crypto::base64_decode(blob, true);
  if (!decoded)
    return false;
  // The blob is opened with the secret kept for this offer, not with the device's own age
  // identity, so a request sealed to another key fails here.
  auto request = read_join_request(*decoded, age::Identity(pending->eph_secret));
  // A join in this device's own name would replace its own member entry.
  if (!request || request->node_id != remote_node_id ||
      request->device_id == state.keys.device_id())
    return false;
  pending->join = std::move(*request);
  return true;
}

asio::awaitable<CoreResult<void>> pairing_dial(std::shared_ptr<tarnwick_quic::Endpoint> endpoint,
                                               std::string node_id,
                                               std::vector<PeerAddress> addresses, Msg join) {
  auto conn = co_await peer_connection(*endpoint, std::move(node_id), std::move(addresses),
                                       std::string(kPairAlpn));
  if (!conn)
    co_return fail(conn.error());
  auto stream = co_await conn->open_stream();
  // The inviter may close before the stream opens or the frame is written. Either failure is then
  // reported as a refusal rather than as a network error.
  if (!stream) {
    conn->close(0, "");
    co_return fail(closed_as_refusal(*conn) ? not_accepted()
                                            : CoreError::network(stream.error().text));
  }
  if (auto written = co_await tarnwick_proto::write_msg(*stream, join); !written) {
    conn->close(0, "");
    co_return fail(closed_as_refusal(*conn) ? not_accepted()
                                            : CoreError::network(written.error().text));
  }
  // The inviter may answer and close before this side gets to end its
  // stream; the answer, already received by then, is what decides.
  co_await stream->finish();
  auto answer = co_await within(kJoinAnswerWait, read_frame(*stream));
  conn->close(0, "");
  // A timeout, a broken stream and a frame other than Done all end as the same refusal.
  if (!answer || !std::holds_alternative<Msg::Done>(answer->value))
    co_return fail(not_accepted());
  co_return CoreResult<void>{};
}

asio::awaitable<void> serve_pairing(tarnwick_quic::Connection& conn,
                                    const std::weak_ptr<Core>& core,
                                    const MalformedFrameReport& on_malformed_frame) {
  // The core lock is taken on the blocking pool, never on a worker.
  auto offer_open = [](Core& held) { return held.lock()->peer.pending_pairing.has_value(); };
  if (!(co_await with_core(core, offer_open)).value_or(false)) {
    conn.close(0, "");
    co_return;
  }
  // A device that says nothing would keep one of the few pairing
  // connections from the devices that mean to join.
  std::optional<tarnwick_quic::Stream> stream;
  auto frame = co_await within(kJoinFrameWait, read_join(conn, stream));
  if (!frame)
    report_malformed_frame(on_malformed_frame, conn, frame.error());
  const auto* join = frame ? std::get_if<Msg::Join>(&frame->value) : nullptr;
  // Null stands for a failed or late read as well as for a frame of another kind; each ends
  // without an answer.
  if (join == nullptr) {
    conn.close(0, "");
    co_return;
  }
  // The lambda refers to the connection and to texts inside the frame, both of which stay alive
  // because this coroutine awaits the call before going on.
  auto accept = [&](Core& held) {
    return pairing_accept_join(*held.lock(), std::chrono::steady_clock::now(),
                               tarnwick_quic::to_hex(conn.remote_id()), join->token, join->blob);
  };
  const bool accepted = (co_await with_core(core, accept)).value_or(false);
  if (accepted) {
    const Msg done{Msg::Done{}};
    // Closing a QUIC connection can discard data still under way, so the close waits until the
    // answer is acknowledged. Otherwise the joining device could see code 0 without Done and
    // report a refusal although its join is already stored.
    if (co_await tarnwick_proto::write_msg(*stream, done) && co_await stream->finish())
      co_await stream->acknowledged();
  }
  conn.close(0, "");
}

}  // namespace tarnwick_core
