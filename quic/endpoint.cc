/*
 * Runs many QUIC connections over one UDP socket by driving ngtcp2, and offers them as endpoints,
 * connections and streams with coroutine calls. Datagrams are routed by connection ID to a
 * ConnState and fed to ngtcp2, whose callbacks fill stream buffers, advance the phase and ask the
 * admission gate for a place; flush() then sends what is due, re-arms the timer and wakes waiters.
 * The public calls change state under the endpoint's mutex, flush, and wait on a wait list without
 * holding it. A connection goes from handshake to open, then through closing or draining to gone,
 * when its routes are erased.
 */
#include "quic/endpoint.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "quic/frame.h"
#include "quic/tls.h"
#include "quic/wait_list.h"

namespace tarnwick_quic {

namespace detail {

namespace {

// Short-header packets do not say how long their destination ID is, so on_datagram() parses them
// with this length. The IDs made here must have it, or their packets would not be routed.
constexpr std::size_t kCidLength = 18;
constexpr std::size_t kDatagramBuffer = 65536;
// Limits how long one wakeup holds the mutex on a busy socket. Datagrams left over are read after
// the wait that on_readable() arms at its end.
constexpr int kDatagramsPerWakeup = 64;
constexpr int kPacketsPerFlush = 64;
constexpr std::size_t kMaxPacket = 1500;
// Packets of one connection leave in batches of equal-sized segments that
// the kernel splits (UDP GSO); a batch stays under the 64 KiB datagram limit.
constexpr std::size_t kMaxBatch = 60000;
// How much a peer may send ahead of the reader: 4 MiB on a stream and 8 MiB on a connection, so
// two streams that nobody reads can use up the whole connection's window. read_exact() gives the
// credit back as bytes are taken.
constexpr std::uint64_t kStreamWindow = 4 << 20;
constexpr std::uint64_t kConnectionWindow = 8 << 20;
constexpr std::uint64_t kStreamsPerConnection = 4;
constexpr ngtcp2_duration kIdleTimeout = 30 * NGTCP2_SECONDS;
constexpr ngtcp2_duration kHandshakeTimeout = 10 * NGTCP2_SECONDS;
// Handshakes in progress are bounded apart from the connections served:
// above kRetryAbove a dialer must first prove its address with a Retry
// round trip, so spoofed Initial packets cost no state; kMaxHandshakes
// bounds what dialers at real addresses can hold, and kHandshakesPerSource
// what one of them can, so that one host's stalled handshakes cannot fill
// the table. A source with a handshake in progress proves its address for
// the next one, so a forged source cannot use up a real host's share.
constexpr int kRetryAbove = 8;
constexpr int kMaxHandshakes = 64;
constexpr int kHandshakesPerSource = 4;
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;
constexpr int kSocketBuffer = 4 << 20;

// ngtcp2 compares timestamps only with each other, so the clock has to be monotonic but needs no
// particular start. Using steady_clock lets to_time_point() turn an expiry straight back into a
// timer deadline.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// ngtcp2 reports "no expiry" as the largest 64-bit number, which would turn negative as signed
// nanoseconds and fire at once. The cap of one hour prevents that; a timer that fires early does
// no harm, since on_timer() looks at the time again and re-arms.
std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
  auto limit = now_ts() + 3600 * NGTCP2_SECONDS;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(std::min(ts, limit)));
}

std::string cid_key(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLength;
  randombytes_buf(cid.data, kCidLength);
  return cid;
}

// as_ngtcp2() returns pointers into this object, so it must stay in place for as long as the
// ngtcp2_path built from it is in use.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
  ngtcp2_addr as_ngtcp2() {
    return ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&storage), size};
  }
};

// A dialer's IP address without its port, an IPv4 address in its mapped
// IPv6 form, so that both forms of one host count as one source.
using Source = asio::ip::address_v6::bytes_type;

// A socket that serves both families reports an IPv4 peer in mapped form already, a plain IPv4
// socket reports it as AF_INET; both end up as the same 16 bytes. Any other family gives all zeros
// and would count as one single source.
Source source_of(const SocketAddress& address) {
  if (address.storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address.storage);
    asio::ip::address_v4::bytes_type v4;
    std::memcpy(v4.data(), &in.sin_addr, v4.size());
    return asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::address_v4(v4)).to_bytes();
  }
  Source source{};
  if (address.storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
    std::memcpy(source.data(), &in6.sin6_addr, source.size());
  }
  return source;
}

// Undoes the mapping of source_of(), so a report shows an IPv4 peer as a plain IPv4 address
// whichever kind of socket received it.
std::string source_text(const Source& source) {
  const asio::ip::address_v6 address(source);
  if (address.is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address).to_string();
  return address.to_string();
}

SocketAddress from_asio(const asio::ip::udp::endpoint& endpoint) {
  SocketAddress address;
  std::memcpy(&address.storage, endpoint.data(), endpoint.size());
  address.size = static_cast<socklen_t>(endpoint.size());
  return address;
}

}  // namespace

// Whether the connection has ended or gone; the caller holds its endpoint's
// mutex.
bool has_ended(const std::weak_ptr<ConnState>& conn);

// The places of the incoming connections being served. A place may be
// given back with or without the endpoint's mutex held, so the gate has a
// mutex of its own, always taken after the endpoint's.
class AdmissionGate {
 public:
  AdmissionGate(int max_incoming, std::vector<ProtocolLimit> limits)
      : max_incoming_(max_incoming), limits_(std::move(limits)) {}

  // What asking for a place gave.
  struct Admission {
    std::uint64_t place = 0;  // 0: refused
    // The silent connection whose place was taken, when it still exists;
    // the caller closes it.
    std::shared_ptr<ConnState> replaced;
    std::optional<Source> replaced_source;
    // When refused: the sources that hold the places it wanted.
    std::vector<Source> held_by;
    // When refused: a silent connection of a protocol whose silent ones
    // give way, which may ask again once it has sent its first frame.
    bool may_ask_again = false;
  };

  // Takes a place for `conn`, a connection of `alpn` from `source` that is
  // `silent` so far, unless every place is taken or the protocol's own
  // limits are reached; then, where the protocol lets silent connections
  // give way and `conn` is not silent itself, takes the place of the oldest
  // silent or ended one whose going leaves room. The caller holds the
  // endpoint's mutex.
  Admission try_take(const std::string& alpn, const Source& source, std::weak_ptr<ConnState> conn,
                     bool silent) {
    std::lock_guard lock(mu_);
    Admission admission;
    if (!fits(alpn, source, held_.end())) {
      const bool gives_way = silent_ones_give_way(alpn);
      const auto replaced = gives_way && !silent ? replaceable(alpn, source) : held_.end();
      if (replaced == held_.end()) {
        admission.held_by = holders(alpn);
        admission.may_ask_again = gives_way && silent;
        return admission;
      }
      // A silent connection is reported even if its object is already gone, which is why its
      // source is kept apart from the pointer. One that was heard and has ended just loses its
      // entry: there is nobody left to turn away.
      if (replaced->silent) {
        admission.replaced = replaced->conn.lock();
        admission.replaced_source = replaced->source;
      }
      held_.erase(replaced);
    }
    // Numbers start at 1, so 0 can mean refused, and they are not used again. The Permit of a
    // replaced connection still gives its place back later; it then finds no entry and cannot free
    // the place of the newcomer.
    admission.place = ++last_place_;
    held_.push_back(Held{admission.place, alpn, source, std::move(conn), silent});
    return admission;
  }

  // The connection at `place` has sent its first whole frame.
  void heard(std::uint64_t place) {
    std::lock_guard lock(mu_);
    auto it = find(place);
    if (it != held_.end())
      it->silent = false;
  }

  void give_back(std::uint64_t place) {
    std::lock_guard lock(mu_);
    auto it = find(place);
    if (it != held_.end())
      held_.erase(it);
  }

 private:
  // The reference is weak so that the gate does not keep connections alive; has_ended() treats one
  // that is gone like one that has ended.
  struct Held {
    std::uint64_t place;
    std::string alpn;
    Source source;
    std::weak_ptr<ConnState> conn;
    bool silent;  // no whole frame received yet
  };
  using Places = std::vector<Held>;  // oldest first

  Places::iterator find(std::uint64_t place) {
    return std::find_if(held_.begin(), held_.end(),
                        [place](const Held& held) { return held.place == place; });
  }

  const ProtocolLimit* limit_of(const std::string& alpn) const {
    for (const ProtocolLimit& limit : limits_) {
      if (limit.alpn == alpn)
        return &limit;
    }
    return nullptr;
  }

  // Whether a connection of `alpn` from `source` has room once the place
  // `without` (end: none) is given up.
  bool fits(const std::string& alpn, const Source& source, Places::const_iterator without) const {
    // `of_source` counts connections of this protocol only. With max_per_source 2 and two places
    // held from one source, a third from there fails at 2 < 2; if `without` is one of those two,
    // the count is 1 and it fits. A protocol with no limits of its own is bound by max_incoming_
    // alone.
    int all = 0, of_protocol = 0, of_source = 0;
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it == without)
        continue;
      ++all;
      of_protocol += it->alpn == alpn;
      of_source += it->alpn == alpn && it->source == source;
    }
    const ProtocolLimit* limit = limit_of(alpn);
    return all < max_incoming_ && (limit == nullptr || (of_protocol < limit->max_incoming &&
                                                        of_source < limit->max_per_source));
  }

  bool silent_ones_give_way(const std::string& alpn) const {
    const ProtocolLimit* limit = limit_of(alpn);
    return limit != nullptr && limit->replace_silent;
  }

  // The oldest connection of `alpn`, silent or already ended (its task
  // may hold its place a moment longer), whose place would make room.
  Places::iterator replaceable(const std::string& alpn, const Source& source) {
    // Being old and silent is not enough. When the newcomer's source has reached its own limit,
    // only a place of that same source makes room, so older places of other sources are passed
    // over. Erasing and appending keep held_ in order of age, so the first match is the oldest.
    return std::find_if(held_.begin(), held_.end(), [&](const Held& held) {
      return held.alpn == alpn && (held.silent || has_ended(held.conn)) &&
             fits(alpn, source, find(held.place));
    });
  }

  // The sources of the places a refused connection of `alpn` wanted: those
  // of its protocol when it has limits of its own, else every one.
  std::vector<Source> holders(const std::string& alpn) const {
    // With the whole gate full every holder is listed, even for a protocol that has its own
    // limits; otherwise only connections of the same protocol can have stood in the way. A source
    // that holds several places appears once.
    const bool all_taken = static_cast<int>(held_.size()) >= max_incoming_;
    std::vector<Source> sources;
    for (const Held& held : held_) {
      if ((all_taken || held.alpn == alpn) &&
          std::find(sources.begin(), sources.end(), held.source) == sources.end())
        sources.push_back(held.source);
    }
    return sources;
  }

  std::mutex mu_;
  const int max_incoming_;
  const std::vector<ProtocolLimit> limits_;
  Places held_;
  std::uint64_t last_place_ = 0;
};

// Gives its place back to the admission gate when dropped.
class Permit {
 public:
  // Held by the ConnState until accept() moves it into the ConnHandle. So a connection that nobody
  // accepted gives its place back in remove(), and an accepted one when the last copy of its
  // Connection goes.
  Permit(std::shared_ptr<AdmissionGate> gate, std::uint64_t place)
      : gate_(std::move(gate)), place_(place) {}
  ~Permit() { gate_->give_back(place_); }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

 private:
  std::shared_ptr<AdmissionGate> gate_;
  std::uint64_t place_;
};

// Follows the first frame (quic/frame.h) a dialer sends, on the first stream
// that carries data, until it has all arrived.
class FirstFrame {
 public:
  // Takes the next bytes of stream `id`, in stream order; true when they
  // complete the frame.
  bool take(std::int64_t id, const std::uint8_t* data, std::size_t size) {
    // The first stream that brings data is the one followed; an empty chunk does not choose it,
    // and other streams are ignored from then on. After the frame is complete the answer is false
    // again, so the caller acts on it once.
    if (complete_ || (stream_ && *stream_ != id) || size == 0)
      return false;
    stream_ = id;
    // The header may arrive in pieces. With chunks of 3 and 5 bytes the first fills header_[0] to
    // [2], the second fills header_[3] from its first byte, and seen_ becomes 8. If the header
    // announces a body of 4 bytes, 8 >= 4 + 4 completes the frame.
    for (std::size_t i = 0; i < size && seen_ + i < header_.size(); ++i)
      header_[seen_ + i] = data[i];
    seen_ += size;
    if (seen_ < header_.size())
      return false;
    const std::uint64_t body = frame_body_length(header_);
    // A header that announces more than kMaxFrameBody does not complete the frame however much
    // follows, so such a connection still counts as silent.
    complete_ = body <= kMaxFrameBody && seen_ >= header_.size() + body;
    return complete_;
  }
  bool complete() const { return complete_; }

 private:
  std::optional<std::int64_t> stream_;
  std::array<std::uint8_t, 4> header_{};
  std::uint64_t seen_ = 0;
  bool complete_ = false;
};

// The send offsets count bytes from the start of the stream. After writes of 10 and 5 bytes, with
// 12 sent and 10 acknowledged, tx_total is 15 and the first buffer has been dropped, so tx_base is
// 10 and tx holds the 5-byte buffer. ngtcp2 does not copy stream data, so a buffer must neither
// move nor change until it is acknowledged.
struct StreamState {
  explicit StreamState(std::int64_t stream_id) : id(stream_id) {}
  std::int64_t id;
  // Send direction: buffers stay here until acknowledged.
  std::deque<Bytes> tx;
  std::uint64_t tx_base = 0;  // stream offset of tx.front()
  std::uint64_t tx_total = 0;
  std::uint64_t tx_sent = 0;
  std::uint64_t tx_acked = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  std::string tx_error;
  // Receive direction.
  std::deque<Bytes> rx;
  // How much of rx.front() read_exact() has already taken. rx_size counts only the bytes not yet
  // taken, in all buffers together.
  std::size_t rx_front_used = 0;
  std::size_t rx_size = 0;
  bool rx_fin = false;
  std::string rx_error;
  bool closed = false;

  // A wanted FIN counts by itself, so a stream whose bytes have all been sent is still picked to
  // carry it.
  bool has_pending_send() const { return tx_sent < tx_total || (fin_wanted && !fin_sent); }
};

// The order matters, as ended() tests for `closing` or later. In `closing` we sent the close and
// repeat it on request, in `draining` the peer sent it and we stay quiet, and in `gone` no route
// leads to the connection any more.
enum class Phase { handshake, open, closing, draining, gone };

struct EndpointState;

// The connection holds its endpoint's state, whose by_cid in turn holds the connection; remove()
// breaks this circle by erasing the routes. ngtcp2 and the TLS link keep plain pointers to this
// object, so it must not be copied or moved.
struct ConnState {
  ConnState(std::shared_ptr<EndpointState> endpoint, bool is_server);
  ~ConnState();

  std::shared_ptr<EndpointState> ep;
  bool server;
  TlsLink link;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  Phase phase = Phase::handshake;
  std::string error;                             // how the connection ended, once it did
  std::optional<std::uint64_t> peer_close_code;  // when the peer closed it
  bool established = false;                      // it was open at some point
  SocketAddress remote;
  Source source{};
  // The keys in by_cid that lead here. self_of() finds the owning pointer through them, so a
  // connection in use must keep at least one.
  std::vector<std::string> cids;
  asio::steady_timer timer;
  // The expiry the timer is set for, 0 when it has to be set anew. It spares a cancel and a new
  // wait on each flush() that leaves the deadline unchanged.
  ngtcp2_tstamp armed = 0;
  ngtcp2_tstamp remove_at = 0;
  // Kept for the closing period, in which each datagram from the peer is answered with these same
  // bytes.
  Bytes close_packet;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming_streams;
  WaitList waiters;
  std::unique_ptr<Permit> permit;
  std::uint64_t place = 0;  // a served connection's place at the admission gate
  FirstFrame first_frame;
  std::string alpn;
  bool counts_as_handshake = false;  // a server connection still in its handshake
  // Only a note: ask_for_place() may run inside an ngtcp2 callback, where no packet may be
  // written. on_datagram() or on_timer() sends the close afterwards.
  bool refused = false;              // completed while no permit was left for it
  // A connection kept waiting for its first frame, since no place was left
  // for a silent one: until when it waits.
  std::optional<ngtcp2_tstamp> waits_until;

  bool ended() const { return phase >= Phase::closing; }
  StreamState* stream(std::int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }
};

bool has_ended(const std::weak_ptr<ConnState>& conn) {
  const auto held = conn.lock();
  return !held || held->ended();
}

struct EndpointState : std::enable_shared_from_this<EndpointState> {
  EndpointState(asio::io_context& io, const EndpointOptions& opts)
      : socket(io),
        options(opts),
        id(endpoint_id_of(opts.secret)),
        gate(std::make_shared<AdmissionGate>(opts.max_incoming, opts.limits)) {}

  std::mutex mu;
  asio::ip::udp::socket socket;
  EndpointOptions options;
  EndpointId id;
  SocketAddress local;
  std::shared_ptr<TlsIdentity> tls;
  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::deque<std::shared_ptr<ConnState>> accept_queue;
  WaitList accept_waiters;
  // Woken whenever a connection opens or ends; dialers wait here.
  WaitList phase_waiters;
  std::shared_ptr<AdmissionGate> gate;
  int handshakes = 0;
  std::map<Source, int> handshakes_by_source;
  // Keys the Retry tokens. bind() fills it with random bytes, so a token holds only for the
  // endpoint that issued it.
  std::array<std::uint8_t, 32> retry_secret{};
  bool closed = false;
  // Shared by all connections of the endpoint. write_packets() sends whatever it put here before
  // it returns, so nothing is left over for the next connection.
  Bytes tx_batch = Bytes(kMaxBatch + kMaxPacket);
  Bytes rx_buffer = Bytes(kDatagramBuffer);
  bool gso = true;  // cleared when the kernel refuses segmented sends

  // Everything below runs with `mu` held.
  void send(const std::uint8_t* data, std::size_t size, SocketAddress& to);
  void send_batch(const std::uint8_t* data, std::size_t size, std::size_t segment,
                  SocketAddress& to);
  void receive_loop();
  void on_readable();
  void on_datagram(const std::uint8_t* data, std::size_t size, SocketAddress& from,
                   std::vector<std::shared_ptr<ConnState>>& touched);
  std::shared_ptr<ConnState> admit(const ngtcp2_pkt_hd& hd, SocketAddress& from,
                                   const ngtcp2_cid* retried_dcid);
  void refuse(const ngtcp2_version_cid& vc, SocketAddress& from);
  void report_refusal(const Source& source, const char* reason, const std::vector<Source>& held_by);
  void send_retry(const ngtcp2_pkt_hd& hd, SocketAddress& from);
  Result<std::shared_ptr<ConnState>> dial(const EndpointId& peer, SocketAddress to,
                                          const std::string& alpn);
  void shutdown();
};

namespace {

ConnState* conn_of(void* user_data) {
  return static_cast<ConnState*>(user_data);
}

std::string remote_close_text(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn, &cc);
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION: {
      std::string text = "closed by peer (code " + std::to_string(cc.error_code) + ")";
      if (cc.reasonlen > 0) {
        text += ": " + std::string(reinterpret_cast<char*>(cc.reason), cc.reasonlen);
      }
      return text;
    }
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
      if (cc.error_code == NGTCP2_CONNECTION_REFUSED) {
        return "connection refused";
      }
      // The peer's TLS alert is carried in the low byte of a crypto error: 0x012a stands for alert
      // 0x2a, which is 42.
      if ((cc.error_code & ~0xffULL) == NGTCP2_CRYPTO_ERROR) {
        return alert_text(static_cast<std::uint8_t>(cc.error_code & 0xff));
      }
      return "transport error " + std::to_string(cc.error_code);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "idle timeout";
    default:
      return "connection closed by peer";
  }
}

// The code of the peer's CONNECTION_CLOSE when it was the application's.
std::optional<std::uint64_t> application_close_code(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn, &cc);
  if (cc.type != NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    return std::nullopt;
  return cc.error_code;
}

void flush(ConnState& c);

// A server connection stops counting as a handshake in progress once it
// opens or ends.
void leave_handshake(ConnState& c) {
  // The flag makes the call count once, however many ends a connection runs through. The lookup
  // always finds an entry, as admit() adds it together with the flag. Entries that reach zero are
  // erased, so the map holds only sources with a handshake in progress.
  if (c.counts_as_handshake) {
    c.counts_as_handshake = false;
    --c.ep->handshakes;
    auto from_source = c.ep->handshakes_by_source.find(c.source);
    if (--from_source->second == 0)
      c.ep->handshakes_by_source.erase(from_source);
  }
}

// Unregisters the connection and fails every operation waiting on it.
void remove(ConnState& c, const std::string& why) {
  // An error that is already set stays, so the reason given when closing began outlives the
  // closing period. Erasing the routes can drop the last pointer to the connection, so the caller
  // must hold one of its own. Cancelling the timer lets go of the pointer kept by its handler.
  leave_handshake(c);
  if (c.error.empty())
    c.error = why;
  c.phase = Phase::gone;
  for (const auto& cid : c.cids)
    c.ep->by_cid.erase(cid);
  c.cids.clear();
  c.timer.cancel();
  c.permit.reset();
  c.waiters.wake_all();
  c.ep->phase_waiters.wake_all();
}

void schedule_removal(ConnState& c) {
  // Three probe timeouts leave time for late packets to find their route and not be taken for new
  // connection attempts. Clearing `armed` makes arm_timer() set the new deadline; in this phase
  // flush() writes no packets, it only arms the timer and wakes the waiters.
  c.remove_at = now_ts() + 3 * ngtcp2_conn_get_pto(c.conn);
  c.armed = 0;
  flush(c);
}

// Sends CONNECTION_CLOSE and keeps answering with it for the closing period.
void start_closing(ConnState& c, const ngtcp2_connection_close_error& cc, const std::string& why) {
  // The first end wins. A later call, such as the one from ~ConnHandle() after an explicit
  // close(), changes neither the error nor the packet already sent.
  if (c.ended())
    return;
  Bytes packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  ngtcp2_path path{c.ep->local.as_ngtcp2(), c.remote.as_ngtcp2(), nullptr};
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.conn, &path, &pi, packet.data(), packet.size(), &cc,
                                              now_ts());
  c.error = why;
  leave_handshake(c);
  c.phase = Phase::closing;
  if (n > 0) {
    packet.resize(static_cast<std::size_t>(n));
    c.close_packet = std::move(packet);
    c.ep->send(c.close_packet.data(), c.close_packet.size(), c.remote);
  }
  schedule_removal(c);
  c.ep->phase_waiters.wake_all();
}

// `code` and `reason` travel to the peer; `why` stays here and is the text that waiting operations
// fail with.
void close_with_application_code(ConnState& c, std::uint64_t code, std::string_view reason,
                                 const std::string& why) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  start_closing(c, cc, why);
}

// Turns a fatal ngtcp2 result into the connection's end.
void fail_connection(ConnState& c, int rv) {
  if (c.ended())
    return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  switch (rv) {
    // The peer has closed the connection. Its reason becomes the error, nothing is sent back, and
    // the routes stay until the draining period is over.
    case NGTCP2_ERR_DRAINING:
      c.error = remote_close_text(c.conn);
      c.peer_close_code = application_close_code(c.conn);
      leave_handshake(c);
      c.phase = Phase::draining;
      schedule_removal(c);
      c.ep->phase_waiters.wake_all();
      return;
    // In this case and the two after it the connection goes at once, with no packet to the peer
    // and no closing period.
    case NGTCP2_ERR_IDLE_CLOSE:
      remove(c, "idle timeout");
      return;
    case NGTCP2_ERR_DROP_CONN:
      remove(c, "connection dropped");
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      remove(c, "timeout");
      return;
    // An alert is passed on, so that both sides can name the TLS failure. Without one the case
    // leaves the switch and the close is built from `rv` like that of any other error.
    case NGTCP2_ERR_CRYPTO: {
      auto alert = ngtcp2_conn_get_tls_alert(c.conn);
      if (alert == 0)
        break;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      start_closing(c, cc, alert_text(alert));
      return;
    }
    default:
      break;
  }
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  start_closing(c, cc, ngtcp2_strerror(rv));
}

// Fills the iovecs with unsent data of `s`, returns how many were filled.
std::size_t unsent_data(const StreamState& s, ngtcp2_vec* vec, std::size_t max) {
  std::size_t count = 0;
  std::uint64_t start = s.tx_base;
  for (const auto& buf : s.tx) {
    std::uint64_t end = start + buf.size();
    if (end > s.tx_sent && count < max) {
      auto skip = static_cast<std::size_t>(s.tx_sent > start ? s.tx_sent - start : 0);
      vec[count].base = const_cast<std::uint8_t*>(buf.data()) + skip;
      vec[count].len = buf.size() - skip;
      ++count;
    }
    start = end;
  }
  return count;
}

// The map is ordered by ID, so the lowest stream with something to send goes first and keeps its
// turn until it has nothing left or is blocked.
StreamState* next_sender(ConnState& c, const std::vector<std::int64_t>& blocked) {
  for (auto& [id, s] : c.streams) {
    if (s->has_pending_send() && s->tx_error.empty() &&
        std::find(blocked.begin(), blocked.end(), id) == blocked.end()) {
      return s.get();
    }
  }
  return nullptr;
}

// `datalen` is negative when the packet took no data of the stream. The FIN counts as sent only if
// all the offered bytes went with it: when 60 of 100 are taken, it has to be offered again with
// the other 40.
void note_sent(StreamState& s, ngtcp2_ssize datalen, bool fin_offered, std::size_t offered) {
  if (datalen < 0)
    return;
  s.tx_sent += static_cast<std::uint64_t>(datalen);
  if (fin_offered && static_cast<std::size_t>(datalen) == offered) {
    s.fin_sent = true;
  }
}

// Writes as many packets as congestion control and pacing allow.
void write_packets(ConnState& c) {
  auto& batch = c.ep->tx_batch;
  std::size_t used = 0;
  std::size_t segment = 0;
  auto send_batch = [&] {
    if (used > 0)
      c.ep->send_batch(batch.data(), used, segment, c.remote);
    used = 0;
    segment = 0;
  };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  std::vector<std::int64_t> blocked;
  auto ts = now_ts();
  auto max_size = std::min(kMaxPacket, ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn));
  // `sent` counts finished packets. Rounds that only add data to the packet being built, or find a
  // stream blocked, do not use up the limit.
  for (int sent = 0; sent < kPacketsPerFlush;) {
    // Stream data waits until the connection is open. With no stream chosen, ngtcp2 is called with
    // stream -1 and writes only what it has of its own, such as handshake data and
    // acknowledgements.
    StreamState* s = c.phase == Phase::open ? next_sender(c, blocked) : nullptr;
    std::array<ngtcp2_vec, 16> vec;
    std::size_t count = s ? unsent_data(*s, vec.data(), vec.size()) : 0;
    std::size_t offered = 0;
    for (std::size_t i = 0; i < count; ++i)
      offered += vec[i].len;
    // The FIN is offered only when the vectors reach the end of the stream. If more than 16
    // buffers are unsent, the offered bytes stop short of tx_total and the FIN waits for a later
    // round.
    bool fin = s && s->fin_wanted && s->tx_sent + offered == s->tx_total;
    // Coalescing more stream data only makes sense while there is some.
    std::uint32_t flags = s ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (fin)
      flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize datalen = -1;
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, batch.data() + used, max_size,
                                       &datalen, flags, s ? s->id : -1, vec.data(), count, ts);
    if (n < 0) {
      // The packet has room left and is not finished. `used` must not move, as the next call goes
      // on with the same packet, either adding data or, once no stream has any left, completing
      // it.
      if (n == NGTCP2_ERR_WRITE_MORE && s) {
        note_sent(*s, datalen, fin, offered);
        continue;
      }
      // Flow control or a shut stream stops only this stream. It sits out the rest of this flush
      // while the others go on.
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR)) {
        blocked.push_back(s->id);
        continue;
      }
      // Packets already in the batch are complete, and ngtcp2 counts them as sent, so they leave
      // before the connection is ended.
      send_batch();
      fail_connection(c, static_cast<int>(n));
      return;
    }
    if (s)
      note_sent(*s, datalen, fin, offered);
    // Zero means there is nothing to send, or congestion control or pacing holds it back. The
    // timer or the next datagram brings the connection here again.
    if (n == 0)
      break;
    auto size = static_cast<std::size_t>(n);
    ++sent;
    if (segment != 0 && size > segment) {
      // Only the last segment of a batch may be shorter: start a new one.
      auto start = used;
      send_batch();
      // After packets of 1200 and 1200 bytes one of 1400 lies at offset 2400. The first two leave
      // as one batch and the third moves to the front, where it starts a batch with segments of
      // 1400. The regions may overlap, hence memmove.
      std::memmove(batch.data(), batch.data() + start, size);
    }
    if (segment == 0)
      segment = size;
    used += size;
    // A shorter packet has to be the last of its batch, so the batch leaves now: 1200, 1200 and
    // 700 go out as 3100 bytes. It also leaves when another packet of full size might pass
    // kMaxBatch.
    if (size < segment || used + max_size > kMaxBatch)
      send_batch();
  }
  send_batch();
  // Pacing before the first round trip was measured would use the default
  // initial RTT of 333 ms and hold the dialer's last handshake flight back.
  if (c.phase == Phase::open)
    ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
}

void on_timer(const std::shared_ptr<ConnState>& c);
void close_as_refused(ConnState& c);
void ask_for_place(ConnState& c, bool may_wait);

// The handler holds `self`, so an armed timer keeps the connection alive until it fires or is
// cancelled. Setting a new expiry cancels the earlier wait, whose handler then sees
// operation_aborted and does nothing.
void arm_timer(ConnState& c, const std::shared_ptr<ConnState>& self) {
  if (c.phase == Phase::gone)
    return;
  // Once the connection has ended, ngtcp2's own deadlines no longer matter and only the removal is
  // left to wait for.
  auto expiry = c.ended() ? c.remove_at : ngtcp2_conn_get_expiry(c.conn);
  if (c.waits_until && !c.ended())
    expiry = std::min(expiry, *c.waits_until);
  if (expiry == c.armed)
    return;
  c.armed = expiry;
  c.timer.expires_at(to_time_point(expiry));
  c.timer.async_wait([self](const asio::error_code& ec) {
    if (ec != asio::error::operation_aborted)
      on_timer(self);
  });
}

// Gives null when no route leads to the connection, as after remove(). Callers must expect that,
// since writing packets can itself end the connection.
std::shared_ptr<ConnState> self_of(ConnState& c) {
  for (const auto& cid : c.cids) {
    auto it = c.ep->by_cid.find(cid);
    if (it != c.ep->by_cid.end())
      return it->second;
  }
  return nullptr;
}

// Sends what is due, re-arms the timer and wakes the connection's waiters.
void flush(ConnState& c) {
  // To be called after any change that gives ngtcp2 something to send or moves its expiry, but not
  // for a connection whose own ngtcp2 callback is still running. The pointer is looked up after
  // the writing, because a failure there may have removed the connection.
  if (c.phase == Phase::handshake || c.phase == Phase::open)
    write_packets(c);
  if (auto self = self_of(c))
    arm_timer(c, self);
  c.waiters.wake_all();
}

void on_timer(const std::shared_ptr<ConnState>& c) {
  std::lock_guard lock(c->ep->mu);
  if (c->phase == Phase::gone)
    return;
  // A handler that was already queued when the timer was moved still runs, so the deadlines below
  // are compared with the clock again and the timer counts as unset.
  c->armed = 0;
  auto ts = now_ts();
  if (c->ended()) {
    if (ts >= c->remove_at) {
      remove(*c, c->error);
    } else {
      arm_timer(*c, c);
    }
    return;
  }
  // The wait for the first frame is over. A place may have come free in the meantime, so the gate
  // is asked once more; with `may_wait` false its answer is final.
  if (c->waits_until && ts >= *c->waits_until) {
    ask_for_place(*c, false);
    if (c->refused)
      close_as_refused(*c);
    flush(*c);
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(c->conn, ts);
  if (rv != 0) {
    fail_connection(*c, rv);
    if (c->phase != Phase::gone)
      flush(*c);
    return;
  }
  flush(*c);
}

// ngtcp2 callbacks; they run inside ngtcp2 calls made with the endpoint's
// mutex held.

void random_bytes(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, size);
}

// The new ID becomes a route before the peer learns of it. Otherwise packets that use it would
// find no connection and be dropped or treated as new attempts.
int new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size,
                      void* user_data) {
  auto& c = *conn_of(user_data);
  cid->datalen = size;
  randombytes_buf(cid->data, size);
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto key = cid_key(cid->data, size);
  auto self = self_of(c);
  if (!self)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c.cids.push_back(key);
  c.ep->by_cid[key] = self;
  return 0;
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto& c = *conn_of(user_data);
  auto key = cid_key(cid->data, cid->datalen);
  // Keep at least one route so that the connection's own callbacks can find
  // it; the rest go with the connection.
  if (c.cids.size() > 1) {
    std::erase(c.cids, key);
    c.ep->by_cid.erase(key);
  }
  return 0;
}

// Runs when a server connection gets its place, and on the dialing side when the handshake is
// confirmed. `established` stays true after the end, so connect() can still tell that an attempt
// had opened.
void mark_open(ConnState& c) {
  leave_handshake(c);
  c.phase = Phase::open;
  c.established = true;
  c.alpn = selected_alpn(c.session);
  c.ep->phase_waiters.wake_all();
}

// Ends a server connection that has no place, or no longer has one.
void close_as_refused(ConnState& c) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_transport_error(&cc, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  start_closing(c, cc, "connection refused");
}

// Asks the admission gate for a place for the server connection `c` and
// hands it to accept() when it gets one. A silent connection of a protocol
// whose silent ones give way may, once, wait for its first frame: it stays
// counted as a handshake, says nothing to the dialer, and asks again when
// the frame is whole or the wait ends. Otherwise it is refused.
void ask_for_place(ConnState& c, bool may_wait) {
  auto self = self_of(c);
  // The protocol is read from the TLS session because c.alpn is filled in only by mark_open().
  // Whether the connection counts as silent depends on its first frame having arrived in full.
  auto admission =
      c.ep->gate->try_take(selected_alpn(c.session), c.source, self, !c.first_frame.complete());
  if (admission.place == 0) {
    if (may_wait && admission.may_ask_again) {
      c.waits_until = now_ts() + kHandshakeTimeout;
      return;
    }
    c.waits_until.reset();
    c.refused = true;
    c.ep->report_refusal(c.source, "too many connections", admission.held_by);
    return;
  }
  c.waits_until.reset();
  c.place = admission.place;
  c.permit = std::make_unique<Permit>(c.ep->gate, admission.place);
  // The gate has already given this place away, so the close here only tells the replaced dialer
  // and ends its connection.
  if (admission.replaced)
    close_as_refused(*admission.replaced);
  if (admission.replaced_source)
    c.ep->report_refusal(*admission.replaced_source, "silent connection replaced",
                         {*admission.replaced_source});
  mark_open(c);
  if (self) {
    c.ep->accept_queue.push_back(self);
    c.ep->accept_waiters.wake_all();
  }
}

int handshake_completed(ngtcp2_conn*, void* user_data) {
  auto& c = *conn_of(user_data);
  if (!c.server)
    return 0;
  // The server's handshake completes once the dialer's key was verified.
  if (!c.link.proven)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // The admission gate counts connections being served, so its place is
  // taken only now: a dialer that never finishes its handshake holds none.
  ask_for_place(c, true);
  return 0;
}

int handshake_confirmed(ngtcp2_conn*, void* user_data) {
  auto& c = *conn_of(user_data);
  // A dialer only knows the acceptor took its key once this is reached.
  if (!c.server)
    mark_open(c);
  return 0;
}

int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
  auto& c = *conn_of(user_data);
  // Unidirectional streams get no state, so recv_stream_data() finds none and ignores what arrives
  // on them.
  if (!ngtcp2_is_bidi_stream(id))
    return 0;
  auto s = std::make_shared<StreamState>(id);
  c.streams[id] = s;
  c.incoming_streams.push_back(s);
  return 0;
}

int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                     const std::uint8_t* data, std::size_t size, void* user_data, void*) {
  auto& c = *conn_of(user_data);
  auto* s = c.stream(id);
  if (s == nullptr)
    return 0;
  // The first complete frame has one of two effects: a connection with a place is no longer silent
  // and cannot be replaced for that, while one kept waiting asks again, now as a heard one that
  // may itself replace a silent connection.
  if (c.server && c.first_frame.take(id, data, size)) {
    if (c.place != 0)
      c.ep->gate->heard(c.place);
    else if (c.waits_until)
      ask_for_place(c, false);
  }
  if (size > 0) {
    // The bytes are copied, as ngtcp2's buffer lasts only for the callback. No window credit is
    // given back here, so a peer whose data nobody reads soon has to stop.
    s->rx.emplace_back(data, data + size);
    s->rx_size += size;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN)
    s->rx_fin = true;
  return 0;
}

int acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size,
                      void* user_data, void*) {
  auto* s = conn_of(user_data)->stream(id);
  if (s == nullptr)
    return 0;
  // A buffer is dropped only when all of it is acknowledged: with 7 of its 10 bytes acknowledged
  // it stays whole, since ngtcp2 may have to send the rest again.
  s->tx_acked = std::max(s->tx_acked, offset + size);
  while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked) {
    s->tx_base += s->tx.front().size();
    s->tx.pop_front();
  }
  return 0;
}

// Stream objects still hold the state after it leaves the map, so the errors set here are what
// their later calls report. A direction that was already complete gets no error: received data
// that ended with a FIN can still be read to its end.
int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data,
                 void*) {
  auto& c = *conn_of(user_data);
  auto it = c.streams.find(id);
  if (it == c.streams.end())
    return 0;
  auto& s = *it->second;
  s.closed = true;
  if (s.tx_error.empty() && s.tx_acked < s.tx_total)
    s.tx_error = "closed stream";
  if (s.rx_error.empty() && !s.rx_fin)
    s.rx_error = "closed stream";
  c.streams.erase(it);
  return 0;
}

int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data,
                 void*) {
  auto* s = conn_of(user_data)->stream(id);
  if (s != nullptr) {
    s->rx_error = "stream reset by peer (code " + std::to_string(code) + ")";
  }
  return 0;
}

int stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user_data, void*) {
  auto* s = conn_of(user_data)->stream(id);
  if (s != nullptr) {
    s->tx_error = "stream stopped by peer (code " + std::to_string(code) + ")";
  }
  return 0;
}

ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  // The two roles differ in how the first keys are set up, and only a dialer can receive a Retry.
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = random_bytes;
  cb.get_new_connection_id = new_connection_id;
  cb.remove_connection_id = remove_connection_id;
  cb.handshake_completed = handshake_completed;
  cb.handshake_confirmed = handshake_confirmed;
  cb.stream_open = stream_open;
  cb.recv_stream_data = recv_stream_data;
  cb.acked_stream_data_offset = acked_stream_data;
  cb.stream_close = stream_close;
  cb.stream_reset = stream_reset;
  cb.stream_stop_sending = stream_stop_sending;
  return cb;
}

ngtcp2_settings settings() {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  // When this time passes, ngtcp2 reports NGTCP2_ERR_HANDSHAKE_TIMEOUT, which fail_connection()
  // turns into the error "timeout".
  s.handshake_timeout = kHandshakeTimeout;
  return s;
}

ngtcp2_transport_params transport_params() {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_data = kConnectionWindow;
  p.initial_max_streams_bidi = kStreamsPerConnection;
  p.max_idle_timeout = kIdleTimeout;
  return p;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return conn_of(ref->user_data)->conn;
}

}  // namespace

// The timer takes its executor through `ep`, since the parameter has been moved from by then. This
// relies on `ep` being declared before `timer`.
ConnState::ConnState(std::shared_ptr<EndpointState> endpoint, bool is_server)
    : ep(std::move(endpoint)), server(is_server), timer(ep->socket.get_executor()) {
  link.ref.get_conn = get_conn;
  link.ref.user_data = this;
}

ConnState::~ConnState() {
  if (conn != nullptr)
    ngtcp2_conn_del(conn);
  if (session != nullptr)
    gnutls_deinit(session);
}

// Sends one datagram. An error other than an interrupted call is dropped, so the caller does not
// learn whether the datagram left.
void EndpointState::send(const std::uint8_t* data, std::size_t size, SocketAddress& to) {
  if (closed)
    return;
  int fd = socket.native_handle();
  auto* addr = reinterpret_cast<sockaddr*>(&to.storage);
  // Loss recovery covers a full socket buffer; waiting here would stall
  // every connection of the endpoint.
  while (::sendto(fd, data, size, MSG_DONTWAIT, addr, to.size) < 0 && errno == EINTR) {
  }
}

// Sends packets that lie one after another, each `segment` bytes long except perhaps the last:
// 3100 bytes with a segment of 1200 arrive as datagrams of 1200, 1200 and 700. A batch of one
// packet takes the plain way below.
void EndpointState::send_batch(const std::uint8_t* data, std::size_t size, std::size_t segment,
                               SocketAddress& to) {
  if (closed)
    return;
  if (size > segment && gso) {
    iovec iov{const_cast<std::uint8_t*>(data), size};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    msghdr msg{};
    msg.msg_name = &to.storage;
    msg.msg_namelen = to.size;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto segment_size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &segment_size, sizeof(segment_size));
    ssize_t rv;
    while ((rv = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    // Most errors count as a lost batch, which loss recovery repeats. The three named here are
    // taken to mean that segmented sends do not work: it is turned off for the rest of the
    // endpoint's life, and this batch goes out packet by packet.
    if (rv >= 0 || (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT))
      return;
    gso = false;
  }
  for (std::size_t offset = 0; offset < size; offset += segment)
    send(data + offset, std::min(segment, size - offset), to);
}

// One wait is pending at a time, and on_readable() arms the next. The handler's pointer keeps the
// state alive until shutdown() closes the socket and the wait ends with an error.
void EndpointState::receive_loop() {
  socket.async_wait(asio::ip::udp::socket::wait_read,
                    [self = shared_from_this()](const asio::error_code& ec) {
                      if (!ec)
                        self->on_readable();
                    });
}

void EndpointState::on_readable() {
  std::lock_guard lock(mu);
  if (closed)
    return;
  std::vector<std::shared_ptr<ConnState>> touched;
  auto& buffer = rx_buffer;
  for (int i = 0; i < kDatagramsPerWakeup; ++i) {
    SocketAddress from;
    from.size = sizeof(from.storage);
    auto n = ::recvfrom(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                        reinterpret_cast<sockaddr*>(&from.storage), &from.size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    on_datagram(buffer.data(), static_cast<std::size_t>(n), from, touched);
  }
  // Flushing once after all reads lets one round of packets answer several datagrams of the same
  // connection.
  for (auto& c : touched)
    flush(*c);
  receive_loop();
}

void EndpointState::on_datagram(const std::uint8_t* data, std::size_t size, SocketAddress& from,
                                std::vector<std::shared_ptr<ConnState>>& touched) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, size, kCidLength) != 0)
    return;
  std::shared_ptr<ConnState> c;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    c = it->second;
  } else {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, size) != 0)
      return;
    // An endpoint without protocols only dials, so an attempt to connect to it is refused at once
    // and leaves no state behind.
    if (options.alpns.empty()) {
      refuse(vc, from);
      return;
    }
    const Source source = source_of(from);
    const auto in_progress = handshakes_by_source.find(source);
    const int from_source = in_progress == handshakes_by_source.end() ? 0 : in_progress->second;
    // Checked before the token, so at the limit even a dialer that has proved its address is
    // turned away.
    if (handshakes >= kMaxHandshakes || from_source >= kHandshakesPerSource) {
      refuse(vc, from);
      if (handshakes >= kMaxHandshakes)
        report_refusal(source, "too many handshakes", {});
      else
        report_refusal(source, "too many handshakes from one address", {source});
      return;
    }
    ngtcp2_cid retried_dcid;
    bool validated = false;
    if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      // A token that does not verify came from no Retry of ours.
      if (ngtcp2_crypto_verify_retry_token(
              &retried_dcid, hd.token.base, hd.token.len, retry_secret.data(), retry_secret.size(),
              hd.version, reinterpret_cast<ngtcp2_sockaddr*>(&from.storage), from.size, &hd.dcid,
              kRetryTokenLifetime, now_ts()) != 0) {
        return;
      }
      validated = true;
    }
    // With 3 handshakes in progress a new source is admitted directly, but a source that owns one
    // of them is sent a Retry first. From 8 on every source without a valid token is.
    if (!validated && (handshakes >= kRetryAbove || from_source > 0)) {
      send_retry(hd, from);
      return;
    }
    c = admit(hd, from, validated ? &retried_dcid : nullptr);
    if (!c)
      return;
  }
  if (c->phase == Phase::closing) {
    send(c->close_packet.data(), c->close_packet.size(), from);
    return;
  }
  if (c->ended())
    return;
  ngtcp2_path path{local.as_ngtcp2(), from.as_ngtcp2(), nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, size, now_ts());
  if (rv != 0) {
    fail_connection(*c, rv);
  } else if (c->refused) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error(&cc, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    start_closing(*c, cc, "connection refused");
  }
  if (std::find(touched.begin(), touched.end(), c) == touched.end()) {
    touched.push_back(c);
  }
}

void EndpointState::refuse(const ngtcp2_version_cid& vc, SocketAddress& from) {
  ngtcp2_cid dcid, scid;
  // The IDs change roles in the answer: the dialer's source ID is its destination, and the ID the
  // dialer addressed is its source.
  ngtcp2_cid_init(&dcid, vc.scid, vc.scidlen);
  ngtcp2_cid_init(&scid, vc.dcid, vc.dcidlen);
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet;
  auto n = ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), vc.version, &dcid,
                                                &scid, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0)
    send(packet.data(), static_cast<std::size_t>(n), from);
}

void EndpointState::report_refusal(const Source& source, const char* reason,
                                   const std::vector<Source>& held_by) {
  // The handler runs with the endpoint's mutex held. It must be quick and must not call anything
  // that locks this endpoint again, which would deadlock.
  if (!options.on_refusal)
    return;
  Refusal refusal{source_text(source), reason, {}};
  for (const Source& holder : held_by)
    refusal.held_by.push_back(source_text(holder));
  options.on_refusal(refusal);
}

void EndpointState::send_retry(const ngtcp2_pkt_hd& hd, SocketAddress& from) {
  // Nothing is stored for the dialer. The token carries what is needed later, under retry_secret:
  // the original destination ID, the address and the time. The dialer comes back with `scid` as
  // its destination ID, and the token is checked against that.
  auto scid = random_cid();
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  auto token_size = ngtcp2_crypto_generate_retry_token(
      token.data(), retry_secret.data(), retry_secret.size(), hd.version,
      reinterpret_cast<ngtcp2_sockaddr*>(&from.storage), from.size, &scid, &hd.dcid, now_ts());
  if (token_size < 0)
    return;
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet;
  auto n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd.version, &hd.scid, &scid,
                                     &hd.dcid, token.data(), static_cast<std::size_t>(token_size));
  if (n > 0)
    send(packet.data(), static_cast<std::size_t>(n), from);
}

std::shared_ptr<ConnState> EndpointState::admit(const ngtcp2_pkt_hd& hd, SocketAddress& from,
                                                const ngtcp2_cid* retried_dcid) {
  auto c = std::make_shared<ConnState>(shared_from_this(), true);
  c->remote = from;
  c->source = source_of(from);
  auto scid = random_cid();
  auto cb = callbacks(true);
  auto s = settings();
  auto params = transport_params();
  // After a Retry the parameters have to name the ID of the dialer's very first packet, recovered
  // from the token, and the ID the Retry gave out. The dialer compares both with what it saw and
  // gives up if they differ.
  if (retried_dcid) {
    params.original_dcid = *retried_dcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = hd.dcid;
  }
  ngtcp2_path path{local.as_ngtcp2(), c->remote.as_ngtcp2(), nullptr};
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &params,
                             nullptr, c.get()) != 0) {
    return nullptr;
  }
  auto session = tls->server_session(c->link, options.alpns);
  if (!session)
    return nullptr;
  c->session = *session;
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  // The dialer's packets carry the ID it chose itself until it has seen our answer, and ours after
  // that, so both must lead here.
  for (const auto& key :
       {cid_key(scid.data, scid.datalen), cid_key(hd.dcid.data, hd.dcid.datalen)}) {
    c->cids.push_back(key);
    by_cid[key] = c;
  }
  // Counted after every step that can fail, so an attempt given up above leaves the counters as
  // they were.
  c->counts_as_handshake = true;
  ++handshakes;
  ++handshakes_by_source[c->source];
  return c;
}

Result<std::shared_ptr<ConnState>> EndpointState::dial(const EndpointId& peer, SocketAddress to,
                                                       const std::string& alpn) {
  auto c = std::make_shared<ConnState>(shared_from_this(), false);
  c->remote = to;
  c->link.expected = peer;
  auto dcid = random_cid();
  auto scid = random_cid();
  auto cb = callbacks(false);
  auto s = settings();
  auto params = transport_params();
  ngtcp2_path path{local.as_ngtcp2(), c->remote.as_ngtcp2(), nullptr};
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s,
                                  &params, nullptr, c.get());
  if (rv != 0)
    return fail(ngtcp2_strerror(rv));
  auto session = tls->client_session(c->link, alpn);
  if (!session)
    return tl::unexpected(session.error());
  c->session = *session;
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  // The peer addresses us by `scid`, so this is the one route a dialed connection needs at first.
  // It must exist before flush(), which looks the connection up to arm its timer. A failure while
  // sending shows in the connection's phase and not in the result.
  auto key = cid_key(scid.data, scid.datalen);
  c->cids.push_back(key);
  by_cid[key] = c;
  flush(*c);
  return c;
}

void EndpointState::shutdown() {
  std::lock_guard lock(mu);
  if (closed)
    return;
  // Collected first because remove() erases entries of by_cid, which would break a loop over it. A
  // connection with several IDs is taken once.
  std::vector<std::shared_ptr<ConnState>> conns;
  for (auto& [key, c] : by_cid) {
    if (std::find(conns.begin(), conns.end(), c) == conns.end()) {
      conns.push_back(c);
    }
  }
  for (auto& c : conns) {
    close_with_application_code(*c, 0, "", "endpoint closed");
    // Also replaces the reason of a connection that was already closing or draining, for which the
    // call above did nothing. There is no closing period, as the socket is about to go.
    c->error = "endpoint closed";
    remove(*c, c->error);
  }
  // Set only after the loop: send() does nothing once it is set, and the close packets would not
  // leave. Clearing the queue also drops connections that hold this state in turn.
  closed = true;
  accept_queue.clear();
  accept_waiters.wake_all();
  phase_waiters.wake_all();
  asio::error_code ignored;
  socket.close(ignored);
}

// What a Connection's copies share: closing the connection and returning the
// admission permit when the last one goes.
struct ConnHandle {
  ConnHandle(std::shared_ptr<ConnState> state, std::unique_ptr<Permit> p)
      : c(std::move(state)), permit(std::move(p)) {}
  // The members go after the mutex is released, in reverse order: first the permit gives its place
  // back, then the connection state goes. If the connection has already ended, the close does
  // nothing.
  ~ConnHandle() {
    std::lock_guard lock(c->ep->mu);
    close_with_application_code(*c, 0, "", "connection closed");
  }
  std::shared_ptr<ConnState> c;
  std::unique_ptr<Permit> permit;
};

}  // namespace detail

using detail::ConnState;
using detail::Phase;
using detail::StreamState;

SecretKey::SecretKey(std::span<const std::uint8_t, 32> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SecretKey::~SecretKey() {
  wipe();
}

void SecretKey::wipe() {
  sodium_memzero(bytes_.data(), bytes_.size());
}

EndpointId endpoint_id_of(const SecretKey& secret) {
  EndpointId id;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded;
  crypto_sign_seed_keypair(id.data(), expanded.data(), secret.data());
  // libsodium's expanded secret key contains the seed itself, so it is wiped as well.
  sodium_memzero(expanded.data(), expanded.size());
  return id;
}

std::string to_hex(const EndpointId& id) {
  // sodium_bin2hex() also writes a terminating zero: 32 bytes need 65 characters, and the last one
  // is removed again.
  std::string text(id.size() * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), id.data(), id.size());
  text.pop_back();
  return text;
}

std::optional<EndpointId> endpoint_id_from_hex(std::string_view text) {
  if (text.size() != 64)
    return std::nullopt;
  EndpointId id;
  std::size_t size = 0;
  if (sodium_hex2bin(id.data(), id.size(), text.data(), text.size(), nullptr, &size, nullptr) !=
          0 ||
      size != id.size()) {
    return std::nullopt;
  }
  // Ed25519 keys are compressed curve points; libsodium refuses other bytes.
  std::array<std::uint8_t, crypto_scalarmult_curve25519_BYTES> montgomery;
  // The converted key is not used; only the check that comes with the conversion matters.
  if (crypto_sign_ed25519_pk_to_curve25519(montgomery.data(), id.data()) != 0) {
    return std::nullopt;
  }
  return id;
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

// Returns when the bytes have gone into packets, not when the peer has acknowledged them. A caller
// that awaits each write is thereby slowed to the pace of flow and congestion control.
asio::awaitable<Result<void>> Stream::write(Bytes data) {
  auto& c = *conn_;
  auto& s = *stream_;
  std::uint64_t target;
  {
    std::lock_guard lock(c.ep->mu);
    if (c.ended())
      co_return fail(c.error);
    if (!s.tx_error.empty())
      co_return fail(s.tx_error);
    if (s.fin_wanted || s.closed)
      co_return fail("closed stream");
    if (data.empty())
      co_return Result<void>();
    s.tx_total += data.size();
    s.tx.push_back(std::move(data));
    // A stream offset, not a length: writes of 10 and 5 bytes wait for offsets 10 and 15, so each
    // ends with its own last byte.
    target = s.tx_total;
    detail::flush(c);
  }
  bool done = co_await c.waiters.until(
      c.ep->mu, [&] { return s.tx_sent >= target || !s.tx_error.empty() || c.ended(); });
  std::lock_guard lock(c.ep->mu);
  // Looked at first, so bytes that did leave count as written even if the stream or the connection
  // failed in the meantime.
  if (s.tx_sent >= target)
    co_return Result<void>();
  if (!done)
    co_return fail("cancelled");
  co_return fail(!s.tx_error.empty() ? s.tx_error : c.error);
}

// Only marks the end; write_packets() sends the FIN with the last data or alone. It does not wait
// for it to leave, and a second call fails.
asio::awaitable<Result<void>> Stream::finish() {
  auto& c = *conn_;
  auto& s = *stream_;
  std::lock_guard lock(c.ep->mu);
  if (c.ended() || !s.tx_error.empty() || s.fin_wanted || s.closed) {
    co_return fail("closed stream");
  }
  s.fin_wanted = true;
  detail::flush(c);
  co_return Result<void>();
}

// Also returns when the stream fails, the connection ends or the wait is cancelled, and does not
// say which. A stream with no data returns at once, as 0 >= 0.
asio::awaitable<void> Stream::acknowledged() {
  auto& c = *conn_;
  auto& s = *stream_;
  co_await c.waiters.until(c.ep->mu, [&] {
    return s.tx_acked >= s.tx_total || !s.tx_error.empty() || s.closed || c.ended();
  });
}

// Takes what has arrived at each turn, so `out` may be larger than the stream's window. Bytes
// taken before a failure are gone from the stream, so a failed read cannot be repeated.
asio::awaitable<Result<void>> Stream::read_exact(std::span<std::uint8_t> out) {
  auto& c = *conn_;
  auto& s = *stream_;
  std::size_t filled = 0;
  while (filled < out.size()) {
    bool woken = co_await c.waiters.until(
        c.ep->mu, [&] { return s.rx_size > 0 || s.rx_fin || !s.rx_error.empty() || c.ended(); });
    std::lock_guard lock(c.ep->mu);
    if (!woken)
      co_return fail("cancelled");
    // Errors matter only once the buffers are empty, so data that came before a FIN, a reset or
    // the end of the connection is still delivered.
    if (s.rx_size == 0) {
      if (!s.rx_error.empty())
        co_return fail(s.rx_error);
      if (s.rx_fin)
        co_return fail("early eof");
      co_return fail(c.error);
    }
    std::size_t taken = 0;
    while (filled < out.size() && !s.rx.empty()) {
      auto& front = s.rx.front();
      // With 6 bytes left in the front buffer and 8 wanted, this takes 6, drops the buffer and
      // takes 2 from the next.
      auto n = std::min(front.size() - s.rx_front_used, out.size() - filled);
      std::memcpy(out.data() + filled, front.data() + s.rx_front_used, n);
      filled += n;
      taken += n;
      s.rx_front_used += n;
      if (s.rx_front_used == front.size()) {
        s.rx.pop_front();
        s.rx_front_used = 0;
      }
    }
    s.rx_size -= taken;
    if (!c.ended()) {
      // Returns the credit for the bytes taken to both windows, and flush() tells the peer.
      // Without this it would have to stop for good after 4 MiB on a stream.
      ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, taken);
      ngtcp2_conn_extend_max_offset(c.conn, taken);
      detail::flush(c);
    }
  }
  co_return Result<void>();
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<detail::ConnHandle> handle) : handle_(std::move(handle)) {}

const EndpointId& Connection::remote_id() const {
  return *handle_->c->link.proven;
}

std::string Connection::remote_ip() const {
  auto& c = *handle_->c;
  std::lock_guard lock(c.ep->mu);
  return detail::source_text(detail::source_of(c.remote));
}

// Read without the mutex: mark_open() writes it once, before a Connection for this state can
// exist.
const std::string& Connection::alpn() const {
  return handle_->c->alpn;
}

asio::awaitable<Result<Stream>> Connection::open_stream() {
  auto c = handle_->c;
  std::shared_ptr<StreamState> opened;
  // The predicate opens the stream itself. ngtcp2 refuses while the peer's limit on streams is
  // reached, and each wakeup tries again. The peer learns of the stream only when something is
  // sent on it.
  bool woken = co_await c->waiters.until(c->ep->mu, [&] {
    if (c->ended())
      return true;
    std::int64_t id;
    if (ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr) != 0)
      return false;
    opened = std::make_shared<StreamState>(id);
    c->streams[id] = opened;
    return true;
  });
  if (opened)
    co_return Stream(c, opened);
  if (!woken)
    co_return fail("cancelled");
  std::lock_guard lock(c->ep->mu);
  co_return fail(c->error);
}

asio::awaitable<Result<Stream>> Connection::accept_stream() {
  auto c = handle_->c;
  bool woken = co_await c->waiters.until(
      c->ep->mu, [&] { return !c->incoming_streams.empty() || c->ended(); });
  std::lock_guard lock(c->ep->mu);
  // Streams that arrived before the connection ended are still handed out; the error comes after
  // the last of them.
  if (!c->incoming_streams.empty()) {
    auto s = c->incoming_streams.front();
    c->incoming_streams.pop_front();
    co_return Stream(c, s);
  }
  if (!woken)
    co_return fail("cancelled");
  co_return fail(c->error);
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto& c = *handle_->c;
  std::lock_guard lock(c.ep->mu);
  detail::close_with_application_code(c, code, reason, "connection closed");
}

std::optional<std::uint64_t> Connection::peer_close_code() const {
  auto& c = *handle_->c;
  std::lock_guard lock(c.ep->mu);
  return c.peer_close_code;
}

asio::awaitable<std::string> Connection::closed() {
  auto c = handle_->c;
  co_await c->waiters.until(c->ep->mu, [&] { return c->ended(); });
  std::lock_guard lock(c->ep->mu);
  co_return c->ended() ? c->error : std::string("cancelled");
}

// ---- Endpoint ----

Endpoint::Endpoint(Runtime& runtime, std::shared_ptr<detail::EndpointState> state)
    : runtime_(runtime), state_(std::move(state)) {}

// Connections may outlive the endpoint and keep its state alive, but they have then ended with
// "endpoint closed".
Endpoint::~Endpoint() {
  state_->shutdown();
}

Result<std::shared_ptr<Endpoint>> Endpoint::bind(Runtime& runtime, const EndpointOptions& options) {
  if (sodium_init() < 0)
    return fail("libsodium cannot start");
  auto state = std::make_shared<detail::EndpointState>(runtime.context(), options);
  randombytes_buf(state->retry_secret.data(), state->retry_secret.size());
  auto tls = detail::TlsIdentity::create(options);
  if (!tls)
    return tl::unexpected(tls.error());
  state->tls = *tls;
  // The TLS layer holds the key from here on.
  state->options.secret.wipe();
  asio::error_code ec;
  auto address = asio::ip::make_address(options.address, ec);
  if (ec)
    return fail("bad address " + options.address + ": " + ec.message());
  asio::ip::udp::endpoint local(address, options.port);
  auto& socket = state->socket;
  socket.open(local.protocol(), ec);
  // A socket on the unspecified IPv6 address is to serve IPv4 as well, whose peers then appear in
  // mapped form.
  const bool both_families = address.is_v6() && address.is_unspecified();
  if (ec == asio::error::address_family_not_supported && both_families) {
    // A system without IPv6 still has IPv4.
    local = asio::ip::udp::endpoint(asio::ip::address_v4::any(), options.port);
    socket.open(local.protocol(), ec);
  } else if (!ec && both_families) {
    socket.set_option(asio::ip::v6_only(false), ec);
  }
  // Each step runs only if those before it succeeded, so `ec` keeps the first error for the
  // message below. The options come before bind().
  if (!ec)
    socket.set_option(asio::socket_base::receive_buffer_size(detail::kSocketBuffer), ec);
  if (!ec)
    socket.set_option(asio::socket_base::send_buffer_size(detail::kSocketBuffer), ec);
  if (!ec)
    socket.bind(local, ec);
  if (!ec)
    socket.non_blocking(true, ec);
  if (ec) {
    return fail("cannot bind " + options.address + " port " + std::to_string(options.port) + ": " +
                ec.message());
  }
  // Read back from the socket, since with port 0 the system has only now chosen the port.
  state->local = detail::from_asio(socket.local_endpoint());
  {
    std::lock_guard lock(state->mu);
    state->receive_loop();
  }
  return std::shared_ptr<Endpoint>(new Endpoint(runtime, std::move(state)));
}

const EndpointId& Endpoint::id() const {
  return state_->id;
}

asio::ip::udp::endpoint Endpoint::local_address() const {
  std::lock_guard lock(state_->mu);
  asio::error_code ec;
  // After shutdown() the socket is closed, and an empty address comes back instead of an
  // exception.
  return state_->socket.local_endpoint(ec);
}

namespace {

// The addresses the socket can reach, each once.
std::vector<asio::ip::udp::endpoint> usable_addresses(
    const asio::ip::udp::endpoint& local, const std::vector<asio::ip::udp::endpoint>& given) {
  std::vector<asio::ip::udp::endpoint> usable;
  for (auto address : given) {
    // Mapping comes before the search for duplicates, so an IPv4 address and its mapped form are
    // dialed once. On an IPv4 socket the IPv6 addresses are left out.
    if (local.address().is_v6() && address.address().is_v4()) {
      address = asio::ip::udp::endpoint(
          asio::ip::make_address_v6(asio::ip::v4_mapped, address.address().to_v4()),
          address.port());
    }
    if (address.protocol() != local.protocol())
      continue;
    if (std::find(usable.begin(), usable.end(), address) == usable.end()) {
      usable.push_back(address);
    }
  }
  return usable;
}

}  // namespace

asio::awaitable<Result<Connection>> Endpoint::connect(
    EndpointId peer, std::vector<asio::ip::udp::endpoint> addresses, std::string alpn) {
  // All addresses are dialed at the same time over the one socket, and the attempts that do not
  // win are closed. The local pointer keeps the state alive should the Endpoint go during the
  // wait.
  auto state = state_;
  auto targets = usable_addresses(local_address(), addresses);
  if (targets.empty())
    co_return fail("no usable address");
  std::vector<std::shared_ptr<ConnState>> attempts;
  // Shared with the timer's handler, which may still run after this coroutine has finished.
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer deadline(state->socket.get_executor());
  {
    std::lock_guard lock(state->mu);
    if (state->closed)
      co_return fail("endpoint closed");
    for (const auto& target : targets) {
      auto attempt = state->dial(peer, detail::from_asio(target), alpn);
      if (!attempt) {
        for (auto& a : attempts) {
          detail::close_with_application_code(*a, 0, "", attempt.error().text);
        }
        co_return tl::unexpected(attempt.error());
      }
      attempts.push_back(*attempt);
    }
    deadline.expires_after(state->options.connect_timeout);
    deadline.async_wait([state, expired](const asio::error_code& ec) {
      if (ec)
        return;
      std::lock_guard timer_lock(state->mu);
      *expired = true;
      state->phase_waiters.wake_all();
    });
  }
  std::shared_ptr<ConnState> winner;
  auto all_failed = [&] {
    return std::all_of(attempts.begin(), attempts.end(), [](const auto& a) { return a->ended(); });
  };
  bool woken = co_await state->phase_waiters.until(state->mu, [&] {
    // An attempt that opened and was closed at once by the peer still
    // wins: the peer proved its key, and how it ended is the caller's news.
    for (auto& a : attempts) {
      // If several attempts have opened by the time this runs, the last of them in the order of
      // addresses wins.
      if (a->established)
        winner = a;
    }
    return winner || all_failed() || *expired || state->closed;
  });
  std::lock_guard lock(state->mu);
  deadline.cancel();
  // When all attempts failed, the error of the first address is reported, whatever the others
  // ended with.
  std::string why = !woken          ? "cancelled"
                    : state->closed ? "endpoint closed"
                    : *expired      ? "timeout"
                                    : attempts.front()->error;
  for (auto& a : attempts) {
    if (a != winner)
      detail::close_with_application_code(*a, 0, "", why);
  }
  if (!winner || state->closed)
    co_return fail(why);
  // A dialed connection holds no place at the admission gate, so there is no permit to hand over.
  co_return Connection(std::make_shared<detail::ConnHandle>(winner, nullptr));
}

asio::awaitable<Result<Connection>> Endpoint::accept() {
  auto state = state_;
  co_await state->accept_waiters.until(
      state->mu, [&] { return state->closed || !state->accept_queue.empty(); });
  std::lock_guard lock(state->mu);
  if (state->closed)
    co_return fail("endpoint closed");
  if (state->accept_queue.empty())
    co_return fail("cancelled");
  auto c = state->accept_queue.front();
  state->accept_queue.pop_front();
  // With the permit moved, the place belongs to the caller's Connection: it stays taken until the
  // last copy is dropped, even if the connection ends earlier.
  co_return Connection(std::make_shared<detail::ConnHandle>(c, std::move(c->permit)));
}

}  // namespace tarnwick_quic
