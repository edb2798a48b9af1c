/*
 * Keeps at most one peer endpoint in a mutex-guarded slot and starts it on demand through the
 * configured starter. Starting and taking go through a Hold, so looking at the slot and changing
 * it happen under one lock. Closing is final: both start paths check closed_ under that lock.
 */
#include "core/state/peer_net.h"

namespace tarnwick_core {

CoreResult<std::shared_ptr<PeerNet>> unavailable_peer_net(const SecretKey32&,
                                                          std::optional<uint16_t>) {
  return fail(CoreError::network("peer network not available"));
}

CoreError peer_net_stopped() {
  return CoreError::network("peer network stopped");
}

namespace {

// The port of a listening endpoint: every address it is bound to has it.
std::optional<uint16_t> port_of(const std::shared_ptr<PeerNet>& net) {
  if (!net || !net->listening())
    return std::nullopt;
  const std::vector<BoundAddress> bound = net->bound_addresses();
  if (bound.empty())
    return std::nullopt;
  return bound.front().port;
}

}  // namespace

PeerNetSlot::Taken PeerNetSlot::Hold::take() {
  // The port is read first, because the swap leaves the slot's pointer null.
  Taken taken{nullptr, port_of(slot_.net_)};
  taken.net.swap(slot_.net_);
  return taken;
}

CoreResult<void> PeerNetSlot::Hold::start_listening(
    uint16_t port, const std::function<SecretKey32()>& net_secret) {
  auto& net = slot_.net_;
  if (net && net->listening())
    return {};
  // A dial-only endpoint is let go before its replacement starts, so a failed start leaves the
  // slot empty.
  net.reset();
  if (slot_.closed_)
    return fail(peer_net_stopped());
  auto started = slot_.starter_(net_secret(), port);
  if (!started)
    return fail(started.error());
  net = std::move(*started);
  return {};
}

std::optional<uint16_t> PeerNetSlot::listening_port() {
  std::lock_guard lock(mutex_);
  return port_of(net_);
}

void PeerNetSlot::clear() {
  // The temporary Hold unlocks at the end of this statement; the endpoint is released afterwards,
  // when taken goes out of scope.
  Taken taken = hold().take();
}

void PeerNetSlot::close() {
  std::shared_ptr<PeerNet> net;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    net.swap(net_);
  }
  // Stopping happens outside the slot's lock, since it waits for the endpoint's threads.
  if (net)
    net->stop();
}

CoreResult<void> PeerNetSlot::start_listening(uint16_t port,
                                              const std::function<SecretKey32()>& net_secret) {
  return hold().start_listening(port, net_secret);
}

CoreResult<std::shared_ptr<PeerNet>> PeerNetSlot::handle(
    const std::function<SecretKey32()>& net_secret) {
  std::lock_guard lock(mutex_);
  if (net_)
    return net_;
  if (closed_)
    return fail(peer_net_stopped());
  auto started = starter_(net_secret(), std::nullopt);
  if (!started)
    return fail(started.error());
  net_ = std::move(*started);
  return net_;
}

}  // namespace tarnwick_core
