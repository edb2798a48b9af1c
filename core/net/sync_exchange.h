// The sync exchange: two devices of one profile tell each other in a hello
// which events they hold (the highest sequence number per author), send the
// events the other lacks as event blobs in `events` messages, then `done`,
// both directions at once on one bidirectional stream.
//
// The dialing side (sync_with_peer) returns what it received for the sync
// round to ingest; the accepting side (incoming_connection_task) ingests it
// itself and reports nothing. Everything a peer sends is judged before it is
// used: the hello's version and profile, the number and size of blobs; the
// events themselves are verified and authorized by ingest. Both sides run on
// the peer endpoint's run time and take the core's state lock only for
// single short steps, never across a network wait.
#ifndef TARNWICK_CORE_NET_SYNC_EXCHANGE_H_
#define TARNWICK_CORE_NET_SYNC_EXCHANGE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/crypto/age.h"
#include "core/net/quic_peer_net.h"
#include "core/state/core.h"
#include "proto/msg.h"
#include "quic/endpoint.h"

namespace tarnwick_core {

using tarnwick_proto::Msg;

inline constexpr uint8_t kProtocolVersion = 2;
inline constexpr std::chrono::seconds kExchangeDeadline{20};
inline constexpr std::chrono::seconds kCloseWait{5};
inline constexpr size_t kMaxBlobsPerMessage = 256;
inline constexpr size_t kBatchBudget = 1'044'480;
inline constexpr size_t kMaxEventsPerExchange = 10'000;

// A device to sync with.
struct SyncPeer {
  std::string node_id;                   // its endpoint id, 64 hex digits
  std::optional<std::string> device_id;  // none for a joining device's inviter
  std::optional<age::Recipient> recipient;
  bool time_source = false;
  std::vector<PeerAddress> addresses;  // filled by the sync round
};

// What a completed dialing exchange brings back.
struct SyncOutcome {
  std::vector<crypto::Bytes> blobs;      // decoded, still encrypted, as received
  tarnwick_proto::SignedTime peer_time;  // unverified
  uint64_t hello_delay_ms = 0;           // from the start of the exchange to the peer's hello
  uint32_t sent = 0;
};

// This device's hello for `now_ms`, signed with its device key. Protocol
// "no profile" when the store names no genesis author. The caller holds the
// state lock.
CoreResult<Msg::Hello> build_hello(CoreState& state, int64_t now_ms);

// The profile's other devices with an endpoint id, in member order (trusted
// contacts only on a contact device), then the inviter a joining device
// keeps when no member has its endpoint id. The caller holds the state lock.
std::vector<SyncPeer> sync_peers(CoreState& state);

// The events `peer` lacks by its `have`, oldest first and at most
// kMaxEventsPerExchange; none for a peer without a recipient. Takes the
// state lock only to read their stored rows; their JSON is read after it
// has released the lock, and the sender seals them to the peer's recipient
// a slice at a time while it writes.
CoreResult<std::vector<SignedEvent>> events_for_peer(Core& core,
                                                     const std::map<std::string, uint64_t>& have,
                                                     const SyncPeer& peer);

// Splits blob texts, as they are sealed, into the blob lists of `events`
// messages: at most kMaxBlobsPerMessage each, and the sum of (length + 3)
// within kBatchBudget. Keeps the order.
class EventBatches {
 public:
  // Adds `blob`; returns the message's blobs that it closes when it cannot
  // join them.
  std::optional<tarnwick_proto::TextList> add(std::string_view blob);
  // The blobs of the last message; none when no blob is left.
  std::optional<tarnwick_proto::TextList> finish();

 private:
  tarnwick_proto::TextList current_;
  size_t running_ = 0;
};

// Runs both halves of the exchange on an open stream; the first half to
// fail ends it with its error, and a core gone before the events are
// gathered with Network "peer network stopped".
asio::awaitable<CoreResult<SyncOutcome>> run_exchange(tarnwick_quic::Stream stream, Msg::Hello own,
                                                      std::weak_ptr<Core> core, SyncPeer peer);

// The dialing side, within kExchangeDeadline (Network "timeout"): connects,
// opens the stream, exchanges, closes the connection.
asio::awaitable<CoreResult<SyncOutcome>> sync_with_peer(
    std::shared_ptr<tarnwick_quic::Endpoint> endpoint, SyncPeer peer, Msg::Hello own,
    std::shared_ptr<Core> core);

// The accepting side of one incoming connection, within kExchangeDeadline of
// its arrival: dispatch by protocol, the member check, the exchange, ingest;
// a malformed frame on either protocol is told to `on_malformed_frame`. It
// holds the core only for the steps that need it; a core gone meanwhile
// ends it.
asio::awaitable<void> incoming_connection_task(tarnwick_quic::Connection conn,
                                               std::weak_ptr<Core> core,
                                               MalformedFrameReport on_malformed_frame);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_NET_SYNC_EXCHANGE_H_
