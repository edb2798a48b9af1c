// The device's peer endpoint on the QUIC transport: one endpoint keyed by
// the device's endpoint key, with a private run time of two worker threads
// and, when it listens, an accept loop that serves the sync and pairing
// protocols on every incoming connection.
//
// The core's slot starts endpoints through the starter made here: the
// agent installs it once after opening the core. Every user takes its own
// handle from the slot (peer_net_handle) and keeps it for its work; the
// endpoint and its run time stop when the last handle goes, without waiting
// for the tasks in progress. The accept loop holds the core only weakly, so
// an endpoint never keeps its core alive.
#ifndef TARNWICK_CORE_NET_QUIC_PEER_NET_H_
#define TARNWICK_CORE_NET_QUIC_PEER_NET_H_

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/error.h"
#include "core/state/core.h"
#include "core/state/peer_net.h"
#include "quic/endpoint.h"

namespace tarnwick_core {

inline constexpr std::string_view kSyncAlpn = "tarnwick/sync/1";
inline constexpr std::string_view kPairAlpn = "tarnwick/pair/1";

// A frame from a peer that is no message: too long, or a body that no
// message reads.
struct MalformedFrame {
  std::string source;    // the peer's IP address as text
  std::string protocol;  // the ALPN it came on
  std::string error;     // what was wrong with it
};
// Told of every malformed frame a peer sent. It runs on the endpoint's run
// time or the thread of an exchange: it must return quickly.
using MalformedFrameReport = std::function<void(const MalformedFrame&)>;

class QuicPeerNet final : public PeerNet {
 public:
  QuicPeerNet(std::shared_ptr<tarnwick_quic::Runtime> runtime,
              std::shared_ptr<tarnwick_quic::Endpoint> endpoint, bool listening,
              MalformedFrameReport on_malformed_frame = {})
      : runtime_(std::move(runtime)),
        endpoint_(std::move(endpoint)),
        listening_(listening),
        on_malformed_frame_(std::move(on_malformed_frame)) {}
  QuicPeerNet(const QuicPeerNet&) = delete;
  QuicPeerNet& operator=(const QuicPeerNet&) = delete;

  bool listening() const override { return listening_; }
  // The bound address; for a wildcard, each interface address of its family.
  std::vector<BoundAddress> bound_addresses() const override;
  void stop() override { runtime_->stop(); }

  tarnwick_quic::Runtime& runtime() { return *runtime_; }
  const std::shared_ptr<tarnwick_quic::Endpoint>& endpoint() { return endpoint_; }
  // Where the exchanges this endpoint dials tell of malformed frames.
  const MalformedFrameReport& malformed_frame_report() const { return on_malformed_frame_; }

 private:
  // Declared first so that it goes last: the endpoint handle held here must
  // go while the run time still runs.
  std::shared_ptr<tarnwick_quic::Runtime> runtime_;
  std::shared_ptr<tarnwick_quic::Endpoint> endpoint_;
  bool listening_;
  MalformedFrameReport on_malformed_frame_;
};

// Told of every incoming connection or handshake a listening endpoint
// refused for want of room; see tarnwick_quic::EndpointOptions::on_refusal.
using RefusalReport = std::function<void(const tarnwick_quic::Refusal&)>;

// What an endpoint tells its owner.
struct PeerReports {
  RefusalReport on_refusal;
  MalformedFrameReport on_malformed_frame;
};

// The starter of real endpoints for `core`'s slot, bound to `address` ("::",
// both address families, in the agent; a loopback address in tests).
PeerNetStarter quic_peer_net_starter(std::weak_ptr<Core> core,
                                     std::string address = "::", PeerReports reports = {});

// Installs the real starter in `core`'s slot. Call before any thread uses it.
void install_quic_peer_net(const std::shared_ptr<Core>& core,
                           std::string address = "::", PeerReports reports = {});

// The error of a failed frame read from a peer: Protocol "malformed frame:"
// and what was wrong when the peer sent no message, else Network with the
// transport's text.
CoreError frame_read_error(const tarnwick_quic::Error& error);
bool is_malformed_frame(const CoreError& error);

// Tells `report`, when there is one, that the peer at `source` sent on
// `protocol` the malformed frame that failed with `error`; nothing for
// other errors.
void report_malformed_frame(const MalformedFrameReport& report, std::string source,
                            std::string_view protocol, const CoreError& error);
void report_malformed_frame(const MalformedFrameReport& report,
                            const tarnwick_quic::Connection& conn, const CoreError& error);

// A handle of the slot's endpoint; an empty slot gets a dial-only one.
// Network "peer network not available" when the slot holds no QUIC endpoint.
CoreResult<std::shared_ptr<QuicPeerNet>> peer_net_handle(Core& core);

// Dials `node_id` (64 hex digits) at `addresses` for one protocol: Protocol
// "invalid network key" before any network activity for an id that is no
// Ed25519 key; Network "timeout" when no handshake completes within 5 s;
// Network with the transport's text for other failures.
asio::awaitable<CoreResult<tarnwick_quic::Connection>> peer_connection(
    tarnwick_quic::Endpoint& endpoint, std::string node_id, std::vector<PeerAddress> addresses,
    std::string alpn);

// A connection to a peer with the one stream an exchange runs on.
struct PeerStream {
  tarnwick_quic::Connection conn;
  tarnwick_quic::Stream stream;
};

// peer_connection, then one stream opened on it: a failure to open it is
// Network with the connection's text, and closes the connection.
asio::awaitable<CoreResult<PeerStream>> open_peer_stream(tarnwick_quic::Endpoint& endpoint,
                                                         std::string node_id,
                                                         std::vector<PeerAddress> addresses,
                                                         std::string alpn);

// Runs `task` with a deadline; when it passes first the task is cancelled
// and the result is Network "timeout".
template <class T>
asio::awaitable<CoreResult<T>> within(std::chrono::steady_clock::duration limit,
                                      asio::awaitable<CoreResult<T>> task) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1)
    co_return fail(CoreError::network("timeout"));
  co_return std::move(std::get<0>(first));
}

// Runs `step` with the core on the endpoint's blocking pool; none when the
// core has gone. The tasks of the endpoint's run time hold the core only
// weakly and only for single steps like this one, so that its owners, who
// end the endpoint before they let go (PeerNetSlot::close), drop it last
// and never one of the run time's own threads, which cannot join them.
template <class Step>
asio::awaitable<std::optional<std::invoke_result_t<Step&, Core&>>> with_core(
    const std::weak_ptr<Core>& core, Step step) {
  auto held_for_the_step = [&]() -> std::optional<std::invoke_result_t<Step&, Core&>> {
    const std::shared_ptr<Core> held = core.lock();
    if (!held)
      return std::nullopt;
    return step(*held);
  };
  co_return co_await tarnwick_quic::run_blocking(held_for_the_step);
}

// Runs one exchange on the endpoint's run time and waits for it, so that a
// command or the sync thread can block on the network without holding any
// lock. Never called from the run time's own workers, which it would
// deadlock.
template <class T>
CoreResult<T> peer_block_on(QuicPeerNet& net, asio::awaitable<CoreResult<T>> task) {
  if (net.runtime().in_worker())
    return fail(CoreError::network("blocking call from a worker thread"));
  auto future =
      asio::co_spawn(asio::make_strand(net.runtime().context()), std::move(task), asio::use_future);
  try {
    return future.get();
  } catch (const std::exception& e) {
    return fail(CoreError::network(std::string("run time stopped: ") + e.what()));
  }
}

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_NET_QUIC_PEER_NET_H_
