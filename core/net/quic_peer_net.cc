/*
 * Starts QUIC endpoints, dials peers through them and turns transport errors into core errors. The
 * core's slot calls the installed starter, which builds a run time and an endpoint; given a port,
 * it also spawns a loop that gives each accepted connection its own task. Outgoing work takes the
 * slot's endpoint through peer_net_handle, then opens a connection, or a connection with one
 * stream. Failed frame reads pass through frame_read_error, whose text prefix the reporting
 * functions later look for.
 */
#include "core/net/quic_peer_net.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "core/net/sync_exchange.h"

namespace tarnwick_core {

namespace {

// At most this many of the admission permits serve the pairing protocol,
// and one per source address, so that connections on it that say nothing
// cannot keep the profile's devices out. A joining device sends its join
// at once; when the pairing places are full, it takes the place of the
// oldest connection still silent, so that silent ones from any number of
// addresses cannot keep it out either.
constexpr int kMaxPairingConnections = 2;
constexpr int kMaxPairingConnectionsPerSource = 1;

// This prefix is what tells a malformed frame from other Protocol errors: frame_read_error adds
// it, is_malformed_frame tests for it and report_malformed_frame cuts it off. A Protocol error
// made elsewhere must not begin with it, or it would be reported as a bad frame.
constexpr std::string_view kMalformedFrame = "malformed frame: ";

// Serves every incoming connection the endpoint hands over; the endpoint
// itself admits at most its limit of them at once.
asio::awaitable<void> peer_accept_loop(tarnwick_quic::Runtime& runtime,
                                       std::shared_ptr<tarnwick_quic::Endpoint> endpoint,
                                       std::weak_ptr<Core> core,
                                       MalformedFrameReport on_malformed_frame) {
  for (;;) {
    auto conn = co_await endpoint->accept();
    if (!conn) {
      // The loop ends on this exact text and no other, so it depends on the endpoint's wording.
      // After any other error it goes on accepting, so one failed connection does not stop the
      // listener.
      if (conn.error().text == "endpoint closed")
        co_return;
      continue;
    }
    // Spawned, not awaited, so that a slow exchange does not hold up the next accept. The task
    // gets its own weak core and its own copy of the report.
    runtime.spawn(incoming_connection_task(std::move(*conn), core, on_malformed_frame));
  }
}

CoreResult<std::shared_ptr<PeerNet>> peer_endpoint_build(const std::weak_ptr<Core>& core,
                                                         const std::string& address,
                                                         const PeerReports& reports,
                                                         const SecretKey32& secret,
                                                         std::optional<uint16_t> port) {
  auto runtime = tarnwick_quic::Runtime::start();
  if (!runtime)
    return fail(CoreError::network(runtime.error().text));
  tarnwick_quic::EndpointOptions options;
  options.secret = tarnwick_quic::SecretKey(secret.span());
  // No port and port 0 both bind to a port the system picks, but they differ below: without a port
  // the endpoint only dials, while port 0 still sets the protocols, limits and accept loop.
  options.port = port.value_or(0);
  options.address = address;
  if (port) {
    options.alpns = {std::string(kSyncAlpn), std::string(kPairAlpn)};
    options.limits = {
        {std::string(kPairAlpn), kMaxPairingConnections, kMaxPairingConnectionsPerSource, true}};
    options.on_refusal = reports.on_refusal;
  }
  auto endpoint = tarnwick_quic::Endpoint::bind(**runtime, options);
  if (!endpoint)
    return fail(CoreError::network(endpoint.error().text));
  // The loop shares ownership of the endpoint but only refers to the run time, which the
  // QuicPeerNet returned below owns.
  if (port)
    (*runtime)->spawn(peer_accept_loop(**runtime, *endpoint, core, reports.on_malformed_frame));
  return std::make_shared<QuicPeerNet>(std::move(*runtime), std::move(*endpoint), port.has_value(),
                                       reports.on_malformed_frame);
}

// The addresses of the machine's interfaces, which an endpoint bound to a
// wildcard address answers on: IPv4 ones for 0.0.0.0, both families for ::
// (an IPv6 socket that takes IPv4 too).
std::vector<BoundAddress> interface_addresses(bool ipv6_wildcard, uint16_t port) {
  // Stays empty when the interfaces cannot be read; bound_addresses then falls back to the
  // wildcard itself.
  std::vector<BoundAddress> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null pointer here, so this test
    // must come before the family is read.
    if (entry->ifa_addr == nullptr)
      continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      asio::ip::address_v4::bytes_type bytes;
      // The address is already in network byte order, which is the order bytes_type expects, so it
      // is copied without swapping.
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      addresses.push_back(BoundAddress{true, asio::ip::address_v4(bytes).to_string(), port});
    } else if (entry->ifa_addr->sa_family == AF_INET6 && ipv6_wildcard) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      addresses.push_back(BoundAddress{false, asio::ip::address_v6(bytes).to_string(), port});
    }
  }
  freeifaddrs(list);
  return addresses;
}

}  // namespace

std::vector<BoundAddress> QuicPeerNet::bound_addresses() const {
  const auto local = endpoint_->local_address();
  const bool ipv4 = local.address().is_v4();
  const BoundAddress as_bound{ipv4, local.address().to_string(), local.port()};
  if (!local.address().is_unspecified())
    return {as_bound};
  std::vector<BoundAddress> bound = interface_addresses(!ipv4, local.port());
  // Without any interface address the wildcard still tells the port.
  if (bound.empty())
    bound.push_back(as_bound);
  return bound;
}

PeerNetStarter quic_peer_net_starter(std::weak_ptr<Core> core, std::string address,
                                     PeerReports reports) {
  // The slot that keeps this starter belongs to the core, so capturing a shared pointer would form
  // a cycle and the core would never be freed.
  return [core = std::move(core), address = std::move(address), reports = std::move(reports)](
             const SecretKey32& secret, std::optional<uint16_t> port) {
    return peer_endpoint_build(core, address, reports, secret, port);
  };
}

void install_quic_peer_net(const std::shared_ptr<Core>& core, std::string address,
                           PeerReports reports) {
  core->peer_net_slot().set_starter(
      quic_peer_net_starter(core, std::move(address), std::move(reports)));
}

CoreError frame_read_error(const tarnwick_quic::Error& error) {
  if (error.malformed)
    return CoreError::protocol(std::string(kMalformedFrame) + error.text);
  return CoreError::network(error.text);
}

bool is_malformed_frame(const CoreError& error) {
  return error.kind() == CoreError::Kind::kProtocol && error.text().starts_with(kMalformedFrame);
}

void report_malformed_frame(const MalformedFrameReport& report, std::string source,
                            std::string_view protocol, const CoreError& error) {
  // Only the part after the prefix is passed on: "malformed frame: too long" is reported as "too
  // long".
  if (report && is_malformed_frame(error))
    report(MalformedFrame{std::move(source), std::string(protocol),
                          error.text().substr(kMalformedFrame.size())});
}

void report_malformed_frame(const MalformedFrameReport& report,
                            const tarnwick_quic::Connection& conn, const CoreError& error) {
  if (report && is_malformed_frame(error))
    report_malformed_frame(report, conn.remote_ip(), conn.alpn(), error);
}

CoreResult<std::shared_ptr<QuicPeerNet>> peer_net_handle(Core& core) {
  // The core lock is taken inside the callback, when the slot asks for the secret, and not around
  // the whole call.
  auto net = core.peer_net_slot().handle([&core] { return core.lock()->keys.net_secret(); });
  if (!net)
    return fail(net.error());
  // The slot holds the PeerNet interface, so another implementation may sit in it; the cast then
  // gives null.
  auto quic = std::dynamic_pointer_cast<QuicPeerNet>(*net);
  if (!quic)
    return fail(CoreError::network("peer network not available"));
  return quic;
}

// Names and addresses are taken by value because the coroutine may run after the caller's
// arguments are gone. The endpoint is a reference, so the caller must keep it alive until the
// result is in.
asio::awaitable<CoreResult<tarnwick_quic::Connection>> peer_connection(
    tarnwick_quic::Endpoint& endpoint, std::string node_id, std::vector<PeerAddress> addresses,
    std::string alpn) {
  const auto id = tarnwick_quic::endpoint_id_from_hex(node_id);
  if (!id)
    co_return fail(CoreError::protocol("invalid network key"));
  std::vector<asio::ip::udp::endpoint> targets;
  for (const PeerAddress& address : addresses) {
    asio::error_code ec;
    const auto ip = asio::ip::make_address(address.ip, ec);
    if (!ec)
      targets.emplace_back(ip, address.port);
  }
  auto conn = co_await endpoint.connect(*id, std::move(targets), std::move(alpn));
  if (!conn)
    co_return fail(CoreError::network(conn.error().text));
  co_return std::move(*conn);
}

asio::awaitable<CoreResult<PeerStream>> open_peer_stream(tarnwick_quic::Endpoint& endpoint,
                                                         std::string node_id,
                                                         std::vector<PeerAddress> addresses,
                                                         std::string alpn) {
  auto conn =
      co_await peer_connection(endpoint, std::move(node_id), std::move(addresses), std::move(alpn));
  if (!conn)
    co_return fail(conn.error());
  auto stream = co_await conn->open_stream();
  if (!stream) {
    conn->close(0, "");
    co_return fail(CoreError::network(stream.error().text));
  }
  // The connection travels with its stream so that the caller can close it when the exchange ends.
  co_return PeerStream{std::move(*conn), std::move(*stream)};
}

}  // namespace tarnwick_core
