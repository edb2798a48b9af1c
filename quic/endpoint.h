#ifndef TARNWICK_QUIC_ENDPOINT_H_
#define TARNWICK_QUIC_ENDPOINT_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/runtime.h"

namespace tarnwick_quic {

// An endpoint id: the raw 32-byte Ed25519 public key a peer proves in the
// handshake.
using EndpointId = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// The 32-byte Ed25519 secret (seed) of this endpoint's identity. It wipes
// itself when destroyed, as do its copies, so the key leaves no trace in
// freed memory on its way to the TLS layer.
class SecretKey {
 public:
  SecretKey() { bytes_.fill(0); }
  explicit SecretKey(std::span<const std::uint8_t, 32> bytes);
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return 32; }
  // Overwrites the key with zeros.
  void wipe();

 private:
  std::array<std::uint8_t, 32> bytes_;
};

// The Ed25519 public key of `secret`.
EndpointId endpoint_id_of(const SecretKey& secret);
// Lowercase hex text of an id, and its inverse (upper case accepted); parsing
// fails unless the text is 64 hex digits forming a valid Ed25519 key.
std::string to_hex(const EndpointId& id);
std::optional<EndpointId> endpoint_id_from_hex(std::string_view text);

namespace detail {
struct EndpointState;
struct ConnState;
struct StreamState;
struct ConnHandle;
}  // namespace detail

// One direction pair of a bidirectional QUIC stream. Copies share the stream,
// so one task may write while another reads. Each direction must be used by
// one operation at a time.
class Stream {
 public:
  Stream() = default;  // no stream; only for results not yet filled
  // Hands `data` to the transport; the buffer is kept until the peer has
  // acknowledged it. Suspends while flow control leaves no room and completes
  // once every byte has been sent at least once.
  asio::awaitable<Result<void>> write(Bytes data);
  // Ends the send direction (FIN after the data written so far). Fails with
  // "closed stream" when the direction can no longer be finished.
  asio::awaitable<Result<void>> finish();
  // Waits until the peer has acknowledged everything written, or stopped the
  // stream, or the connection ended; the outcome is not judged.
  asio::awaitable<void> acknowledged();
  // Reads exactly out.size() bytes; flow-control credit is returned as the
  // bytes are consumed. Fails with "early eof" when the stream ends first.
  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> out);

 private:
  friend class Connection;
  Stream(std::shared_ptr<detail::ConnState> conn, std::shared_ptr<detail::StreamState> stream);
  std::shared_ptr<detail::ConnState> conn_;
  std::shared_ptr<detail::StreamState> stream_;
};

// An established QUIC connection. Copies share it; when the last copy goes,
// a connection still open is closed with code 0 and an empty reason, and an
// incoming connection's admission permit returns to its endpoint.
class Connection {
 public:
  Connection() = default;  // no connection; only for results not yet filled
  const EndpointId& remote_id() const;
  // The peer's IP address as text, as it last sent from.
  std::string remote_ip() const;
  const std::string& alpn() const;

  asio::awaitable<Result<Stream>> open_stream();
  asio::awaitable<Result<Stream>> accept_stream();

  // Sends CONNECTION_CLOSE with an application error code and reason. The
  // endpoint keeps answering the peer with it for the closing period.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection is closed by either side, has timed out or
  // failed; returns the description of how it ended.
  asio::awaitable<std::string> closed();
  // The application error code the peer closed the connection with; none
  // while it is open or when it ended otherwise.
  std::optional<std::uint64_t> peer_close_code() const;

 private:
  friend class Endpoint;
  explicit Connection(std::shared_ptr<detail::ConnHandle> handle);
  std::shared_ptr<detail::ConnHandle> handle_;
};

// A protocol whose incoming connections may hold only part of the
// admission permits, so that its dialers cannot keep the others out.
struct ProtocolLimit {
  std::string alpn;
  int max_incoming = 0;    // of all sources together
  int max_per_source = 0;  // from one source address
  // Silent connections give way: a new connection of the protocol that
  // finds no room is kept waiting, unseen by accept(), until it has sent its
  // first whole frame (quic/frame.h) on a stream, at most as long as a
  // handshake may take; then it takes the place of the oldest connection
  // still silent, which is closed as refused. A dialer whose first frame
  // follows its handshake at once is never kept out by silent ones, however
  // many addresses they come from.
  bool replace_silent = false;
};

// An incoming connection or handshake the endpoint turned away for want of
// room, or a silent one whose place a newer connection took: from where,
// why, and who held the places it wanted.
struct Refusal {
  std::string source;  // the dialer's IP address as text
  std::string reason;  // "too many handshakes from one address", ...
  // The IP addresses of the connections that held those places, each once.
  std::vector<std::string> held_by;
};

struct EndpointOptions {
  SecretKey secret{};
  // UDP port to bind, 0 for one the system chooses. Binding fails when the
  // port is taken.
  std::uint16_t port = 0;
  // Local address: "::" for both address families on one socket (IPv4 alone
  // where the system has no IPv6), "0.0.0.0" for IPv4 alone, or a loopback
  // address in tests.
  std::string address = "::";
  // Protocols offered to dialers, in order of preference. Empty: the
  // endpoint only dials and refuses every incoming connection.
  std::vector<std::string> alpns;
  // Incoming connections served at once; the next one is refused at once.
  int max_incoming = 8;
  // Further limits on the incoming connections of some protocols.
  std::vector<ProtocolLimit> limits;
  // Told of every refusal for want of room. It runs on the endpoint's
  // worker with the endpoint's state locked: it must return quickly and
  // must not call the endpoint.
  std::function<void(const Refusal&)> on_refusal;
  // Time limit of connect(): handshake and protocol negotiation included.
  std::chrono::milliseconds connect_timeout{5000};
  // The endpoint refuses dialers that present no key; these switches exist
  // only so that tests can play such broken dialers.
  bool present_key = true;
  std::optional<EndpointId> claimed_id;
};

// A QUIC endpoint on one UDP socket: dials peers by id and address and, when
// it offers protocols, accepts connections whose dialers proved their key.
// Dropping the last handle closes the socket and fails every operation in
// progress with "endpoint closed". The run time must outlive the handles held
// outside its own tasks; handles held by its tasks go with the run time.
class Endpoint {
 public:
  static Result<std::shared_ptr<Endpoint>> bind(Runtime& runtime, const EndpointOptions& options);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const EndpointId& id() const;
  asio::ip::udp::endpoint local_address() const;
  Runtime& runtime() { return runtime_; }

  // Dials `peer` at its addresses (tried at once, the first to complete
  // wins) with one protocol. The handshake must complete within the
  // connect timeout ("timeout") and the peer must prove the key `peer`.
  asio::awaitable<Result<Connection>> connect(EndpointId peer,
                                              std::vector<asio::ip::udp::endpoint> addresses,
                                              std::string alpn);
  // Waits for the next incoming connection whose handshake completed. Fails
  // with "endpoint closed" once the endpoint is closed.
  asio::awaitable<Result<Connection>> accept();

 private:
  Endpoint(Runtime& runtime, std::shared_ptr<detail::EndpointState> state);
  Runtime& runtime_;
  std::shared_ptr<detail::EndpointState> state_;
};

}  // namespace tarnwick_quic

#endif  // TARNWICK_QUIC_ENDPOINT_H_
