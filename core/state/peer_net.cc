#include "core/state/peer_net.h"

namespace tarnwick_core {

CoreResult<std::shared_ptr<PeerNet>> unavailable_peer_net(const SecretKey32&,
                                                          std::optional<uint16_t>) {
  return fail(CoreError::network("peer network not available"));
}

std::optional<uint16_t> PeerNetSlot::listening_port() {
  std::lock_guard lock(mutex_);
  if (!net_ || !net_->listening())
    return std::nullopt;
  for (const BoundAddress& address : net_->bound_addresses()) {
    if (address.ipv4)
      return address.port;
  }
  return std::nullopt;
}

void PeerNetSlot::clear() {
  std::shared_ptr<PeerNet> released;
  std::lock_guard lock(mutex_);
  released.swap(net_);
}

CoreResult<void> PeerNetSlot::start_listening(uint16_t port,
                                              const std::function<SecretKey32()>& net_secret) {
  std::lock_guard lock(mutex_);
  if (net_ && net_->listening())
    return {};
  net_.reset();
  auto started = starter_(net_secret(), port);
  if (!started)
    return fail(started.error());
  net_ = std::move(*started);
  return {};
}

CoreResult<std::shared_ptr<PeerNet>> PeerNetSlot::handle(
    const std::function<SecretKey32()>& net_secret) {
  std::lock_guard lock(mutex_);
  if (net_)
    return net_;
  auto started = starter_(net_secret(), std::nullopt);
  if (!started)
    return fail(started.error());
  net_ = std::move(*started);
  return net_;
}

}  // namespace tarnwick_core
