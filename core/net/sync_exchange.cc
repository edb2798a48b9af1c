#include "core/net/sync_exchange.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <iterator>

#include "core/base/parallel.h"
#include "core/log/event_log.h"
#include "core/log/event_store.h"
#include "core/net/event_blobs.h"
#include "core/net/pairing.h"
#include "core/net/quic_peer_net.h"
#include "core/net/signed_time.h"
#include "core/state/device_facts.h"
#include "proto/frame.h"

namespace tarnwick_core {

namespace {

using namespace asio::experimental::awaitable_operators;
using tarnwick_proto::read_msg_frame;
using tarnwick_proto::write_msg;
using Have = std::map<std::string, uint64_t>;

// Events sealed at a time by the sender: enough to keep every core busy,
// few enough that the first message leaves soon.
constexpr size_t kSealSlice = 1'024;

// How a half of the exchange fails. The halves run as one parallel group,
// which ends as soon as either half throws and cancels the other; the
// exception never leaves run_exchange.
struct HalfFailed {
  CoreError error;
};

uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto elapsed = std::chrono::steady_clock::now() - since;
  if (elapsed.count() < 0)
    return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// What the two halves share: the receive half hands the peer's `have` to
// the send half once, and the first failure of either half is kept, since
// the group reports a cancelled half's failure as readily as the cause.
struct Handover {
  explicit Handover(const asio::any_io_executor& executor)
      : signal(executor, std::chrono::steady_clock::time_point::max()) {}
  std::optional<Have> have;
  asio::steady_timer signal;
  std::optional<CoreError> first_failure;

  [[noreturn]] void fail(CoreError error) {
    if (!first_failure)
      first_failure = error;
    throw HalfFailed{std::move(error)};
  }
};

// What the receive half collects.
struct Received {
  std::vector<crypto::Bytes> blobs;
  tarnwick_proto::SignedTime peer_time;
  uint64_t hello_delay_ms = 0;
};

asio::awaitable<tarnwick_quic::Result<void>> write_messages(tarnwick_quic::Stream& stream,
                                                            std::vector<Msg> messages) {
  for (const Msg& msg : messages) {
    auto written = co_await write_msg(stream, msg);
    if (!written)
      co_return written;
  }
  co_return tarnwick_quic::Result<void>{};
}

// The blobs of the slice of `events` that starts at `begin`, sealed on the
// blocking pool; at once, and none, past the end.
asio::awaitable<CoreResult<std::vector<std::string>>> seal_slice(
    const std::vector<SignedEvent>& events, const age::Recipient& recipient, size_t begin) {
  if (begin >= events.size())
    co_return std::vector<std::string>{};
  auto seal = [&events, &recipient, begin] {
    const size_t end = std::min(begin + kSealSlice, events.size());
    return encode_event_blobs({events.begin() + static_cast<ptrdiff_t>(begin),
                               events.begin() + static_cast<ptrdiff_t>(end)},
                              recipient);
  };
  co_return co_await tarnwick_quic::run_blocking(seal);
}

// Seals the events and writes them as `events` messages. Sealing is the
// costly part of sending, so it runs a slice at a time, the next slice
// while the messages of the last one travel.
asio::awaitable<void> write_events(tarnwick_quic::Stream& stream,
                                   const std::vector<SignedEvent>& events,
                                   const age::Recipient& recipient, Handover& handover) {
  EventBatches batches;
  auto sealed = co_await seal_slice(events, recipient, 0);
  for (size_t next = kSealSlice;; next += kSealSlice) {
    if (!sealed)
      handover.fail(sealed.error());
    std::vector<Msg> ready;
    for (const std::string& blob : *sealed) {
      if (auto closed = batches.add(blob))
        ready.push_back(Msg{Msg::Events{std::move(*closed)}});
    }
    // The last slice closes the last message.
    const bool last = next >= events.size();
    if (last) {
      if (auto rest = batches.finish())
        ready.push_back(Msg{Msg::Events{std::move(*rest)}});
    }
    auto [written, following] =
        co_await (write_messages(stream, std::move(ready)) && seal_slice(events, recipient, next));
    if (!written)
      handover.fail(CoreError::network(written.error().text));
    if (last)
      co_return;
    sealed = std::move(following);
  }
}

asio::awaitable<uint32_t> send_half(tarnwick_quic::Stream& stream, const Msg::Hello& own,
                                    Handover& handover, const std::weak_ptr<Core>& core,
                                    const SyncPeer& peer) {
  const Msg hello{own};
  const auto hello_written = co_await write_msg(stream, hello);
  if (!hello_written)
    handover.fail(CoreError::network(hello_written.error().text));
  if (!handover.have) {
    asio::error_code woken;
    co_await handover.signal.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
  if (!handover.have)
    handover.fail(CoreError::protocol("no hello"));
  auto gather = [&](Core& held) { return events_for_peer(held, *handover.have, peer); };
  const auto gathered = co_await with_core(core, gather);
  if (!gathered)
    handover.fail(peer_net_stopped());
  const CoreResult<std::vector<SignedEvent>>& events = *gathered;
  if (!events)
    handover.fail(events.error());
  if (!events->empty())
    co_await write_events(stream, *events, *peer.recipient, handover);
  const Msg done{Msg::Done{}};
  const auto done_written = co_await write_msg(stream, done);
  if (!done_written)
    handover.fail(CoreError::network(done_written.error().text));
  // Done is the end of what we say. The peer may close the connection as
  // soon as it has read it, before this side gets to end its stream; that
  // is how an exchange normally ends, not a failure, so a refused finish
  // must not throw away what the receive half is still reading.
  if (co_await stream.finish())
    co_await stream.acknowledged();
  co_return static_cast<uint32_t>(events->size());
}

void take_blobs(const tarnwick_proto::TextList& texts, Received& received, Handover& handover) {
  if (texts.size() > kMaxBlobsPerMessage ||
      received.blobs.size() + texts.size() > kMaxEventsPerExchange)
    handover.fail(CoreError::protocol("too many events"));
  for (std::string_view text : texts) {
    // Blob texts are ciphertexts, nothing secret: the fast decoder is fine,
    // and it runs on the thread that reads the peer's messages.
    auto blob = crypto::base64_decode_public(text);
    if (!blob)
      handover.fail(CoreError::protocol("invalid base64 in event blob"));
    if (blob->size() > kMaxBlobBytes)
      handover.fail(CoreError::protocol("blob too large"));
    received.blobs.push_back(std::move(*blob));
  }
}

asio::awaitable<Received> receive_half(tarnwick_quic::Stream& stream, const Msg::Hello& own,
                                       Handover& handover,
                                       std::chrono::steady_clock::time_point start) {
  auto first = co_await read_msg_frame(stream);
  if (!first)
    handover.fail(frame_read_error(first.error()));
  auto* hello = std::get_if<Msg::Hello>(&first->value);
  if (!hello)
    handover.fail(CoreError::protocol("expected hello"));
  if (hello->v != kProtocolVersion || hello->profile != own.profile)
    handover.fail(CoreError::protocol("different version or profile"));
  Received received;
  received.hello_delay_ms = elapsed_ms(start);
  received.peer_time = hello->time;
  handover.have = std::move(hello->have);
  handover.signal.cancel();
  for (;;) {
    auto msg = co_await read_msg_frame(stream);
    if (!msg)
      handover.fail(frame_read_error(msg.error()));
    if (auto* events = std::get_if<Msg::Events>(&msg->value)) {
      take_blobs(events->blobs, received, handover);
    } else if (std::holds_alternative<Msg::Done>(msg->value)) {
      co_return received;
    } else {
      handover.fail(CoreError::protocol("unexpected message"));
    }
  }
}

// The error a failure of the group carries, for failures that no half
// recorded (the run time's own).
CoreError half_error(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HalfFailed& failed) {
    return failed.error;
  } catch (const asio::multiple_exceptions& both) {
    return half_error(both.first_exception());
  } catch (const std::exception& e) {
    return CoreError::network(e.what());
  }
}

// The trusted time now, carried forward from the last reading; 0 before
// the first one.
int64_t current_trusted_time(CoreState& state) {
  if (!state.last_trusted_reading)
    return 0;
  const auto& reading = *state.last_trusted_reading;
  return reading.unix_ms + static_cast<int64_t>(elapsed_ms(reading.at));
}

std::optional<SyncPeer> member_peer(Core& core, const std::string& node_id) {
  auto state = core.lock();
  for (SyncPeer& peer : sync_peers(*state)) {
    if (peer.node_id == node_id && peer.device_id)
      return std::move(peer);
  }
  return std::nullopt;
}

// The stored rows the peer may be sent: of each author, those above the
// highest seq the peer holds, at most one exchange's worth, lowest seq
// first. A device stamps each event no earlier than its last, so these are
// also the author's first in event order, and the cut the caller makes
// across authors loses none it would have sent. Only this read holds the
// state lock: reading the rows' JSON, the larger part of the work, is left
// to the caller, which spreads it over every core.
CoreResult<std::vector<crypto::Bytes>> rows_for_peer(Core& core, const Have& have) {
  std::vector<crypto::Bytes> rows;
  auto state = core.lock();
  for (const auto& [author, highest] : have_map(state->log)) {
    const auto theirs = have.find(author);
    const uint64_t peer_highest = theirs == have.end() ? 0 : theirs->second;
    if (highest <= peer_highest)
      continue;
    auto lacked = state->store.author_event_json_after(author, peer_highest, kMaxEventsPerExchange);
    if (!lacked)
      return fail(lacked.error());
    std::move(lacked->begin(), lacked->end(), std::back_inserter(rows));
  }
  return rows;
}

// The accepting side up to the end of the exchange and its ingest; false
// when it ended before any exchange, so that nothing is left to wait for.
// The steps that take the core lock run on the blocking pool: a worker
// waiting for the lock would leave the endpoint without a thread to read
// packets and fire timers. A core gone meanwhile ends the exchange.
asio::awaitable<bool> serve_sync(tarnwick_quic::Connection& conn, const std::weak_ptr<Core>& core,
                                 const MalformedFrameReport& on_malformed_frame) {
  auto find_member = [&](Core& held) {
    return member_peer(held, tarnwick_quic::to_hex(conn.remote_id()));
  };
  const auto peer = co_await with_core(core, find_member);
  if (!peer || !*peer) {
    conn.close(0, "");
    co_return false;
  }
  auto stream = co_await conn.accept_stream();
  if (!stream)
    co_return false;
  auto make_hello = [](Core& held) {
    auto state = held.lock();
    return build_hello(*state, current_trusted_time(*state));
  };
  auto hello = co_await with_core(core, make_hello);
  if (!hello || !*hello)
    co_return false;
  auto outcome = co_await run_exchange(*stream, std::move(**hello), core, **peer);
  if (!outcome)
    report_malformed_frame(on_malformed_frame, conn, outcome.error());
  if (outcome) {
    // What ingest makes of the blobs is not the dialer's concern.
    auto ingest = [&](Core& held) { return ingest_events(*held.lock(), outcome->blobs); };
    co_await with_core(core, ingest);
  }
  co_return true;
}

asio::awaitable<CoreResult<int>> serve_connection(tarnwick_quic::Connection conn,
                                                  std::weak_ptr<Core> core,
                                                  MalformedFrameReport on_malformed_frame) {
  if (conn.alpn() == kPairAlpn) {
    co_await serve_pairing(conn, core, on_malformed_frame);
    co_return 0;
  }
  // Any protocol but these two is released unread.
  if (conn.alpn() != kSyncAlpn || !co_await serve_sync(conn, core, on_malformed_frame))
    co_return 0;
  // The dialer closes once it has read our done; until then the stream
  // may still carry the end of what we sent.
  asio::steady_timer close_wait(co_await asio::this_coro::executor, kCloseWait);
  co_await (conn.closed() || close_wait.async_wait(asio::use_awaitable));
  co_return 0;
}

}  // namespace

CoreResult<Msg::Hello> build_hello(CoreState& state, int64_t now_ms) {
  auto profile = state.store.meta_get(kGenesisAuthorKey);
  if (!profile)
    return fail(profile.error());
  if (!*profile)
    return fail(CoreError::protocol("no profile"));
  return Msg::Hello{kProtocolVersion, std::move(**profile), have_map(state.log),
                    sign_time(state.keys.signer(), now_ms)};
}

std::vector<SyncPeer> sync_peers(CoreState& state) {
  const std::string own_node = state.keys.node_id();
  const bool contact_device = is_contact_device(state);
  std::vector<SyncPeer> peers;
  for (const Member& member : state.log.members) {
    if (member.node_id.empty() || member.node_id == own_node ||
        (member.role == Role::kTrustedContact && !contact_device))
      continue;
    SyncPeer peer{member.node_id, member.device_id, std::nullopt, member.time_source, {}};
    if (auto recipient = age::Recipient::parse(member.age_recipient))
      peer.recipient = *recipient;
    peers.push_back(std::move(peer));
  }
  const auto& inviter = state.peer.pairing_peer;
  if (inviter && std::none_of(peers.begin(), peers.end(),
                              [&](const SyncPeer& peer) { return peer.node_id == *inviter; }))
    peers.push_back(SyncPeer{*inviter, std::nullopt, std::nullopt, false, {}});
  return peers;
}

CoreResult<std::vector<SignedEvent>> events_for_peer(Core& core, const Have& have,
                                                     const SyncPeer& peer) {
  if (!peer.recipient)
    return std::vector<SignedEvent>{};
  auto rows = rows_for_peer(core, have);
  if (!rows)
    return fail(rows.error());
  std::vector<CoreResult<SignedEvent>> read(rows->size());
  parallel_for(rows->size(), [&](size_t i) { read[i] = read_stored_event((*rows)[i]); });
  std::vector<SignedEvent> events;
  events.reserve(read.size());
  for (CoreResult<SignedEvent>& event : read) {
    if (!event)
      return fail(event.error());
    events.push_back(std::move(*event));
  }
  std::sort(events.begin(), events.end(), event_order);
  if (events.size() > kMaxEventsPerExchange)
    events.resize(kMaxEventsPerExchange);
  return events;
}

std::optional<tarnwick_proto::TextList> EventBatches::add(std::string_view blob) {
  std::optional<tarnwick_proto::TextList> closed;
  if (!current_.empty() &&
      (current_.size() >= kMaxBlobsPerMessage || running_ + blob.size() > kBatchBudget))
    closed = finish();
  running_ += blob.size() + 3;
  current_.push_back(blob);
  return closed;
}

std::optional<tarnwick_proto::TextList> EventBatches::finish() {
  if (current_.empty())
    return std::nullopt;
  running_ = 0;
  return std::exchange(current_, {});
}

asio::awaitable<CoreResult<SyncOutcome>> run_exchange(tarnwick_quic::Stream stream, Msg::Hello own,
                                                      std::weak_ptr<Core> core, SyncPeer peer) {
  const auto start = std::chrono::steady_clock::now();
  Handover handover(co_await asio::this_coro::executor);
  try {
    auto [sent, received] = co_await (send_half(stream, own, handover, core, peer) &&
                                      receive_half(stream, own, handover, start));
    co_return SyncOutcome{std::move(received.blobs), std::move(received.peer_time),
                          received.hello_delay_ms, sent};
  } catch (...) {
    if (handover.first_failure)
      co_return fail(std::move(*handover.first_failure));
    co_return fail(half_error(std::current_exception()));
  }
}

asio::awaitable<CoreResult<SyncOutcome>> sync_with_peer(
    std::shared_ptr<tarnwick_quic::Endpoint> endpoint, SyncPeer peer, Msg::Hello own,
    std::shared_ptr<Core> core) {
  auto exchange = [](std::shared_ptr<tarnwick_quic::Endpoint> endpoint, SyncPeer peer,
                     Msg::Hello own,
                     std::shared_ptr<Core> core) -> asio::awaitable<CoreResult<SyncOutcome>> {
    auto opened =
        co_await open_peer_stream(*endpoint, peer.node_id, peer.addresses, std::string(kSyncAlpn));
    if (!opened)
      co_return fail(opened.error());
    auto outcome =
        co_await run_exchange(opened->stream, std::move(own), std::move(core), std::move(peer));
    opened->conn.close(0, "");
    co_return outcome;
  };
  co_return co_await within(kExchangeDeadline, exchange(std::move(endpoint), std::move(peer),
                                                        std::move(own), std::move(core)));
}

asio::awaitable<void> incoming_connection_task(tarnwick_quic::Connection conn,
                                               std::weak_ptr<Core> core,
                                               MalformedFrameReport on_malformed_frame) {
  co_await within(kExchangeDeadline, serve_connection(std::move(conn), std::move(core),
                                                      std::move(on_malformed_frame)));
}

}  // namespace tarnwick_core
