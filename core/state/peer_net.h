// The slot of the core that holds the device's peer endpoint, and the calls
// the commands make on it.
//
// A PeerNet is the endpoint through which the device talks to the profile's
// other devices: either listening on a port, or dial-only. It is shared
// through std::shared_ptr: the endpoint stops when its last holder lets go,
// so a sync round that still holds one keeps it running after the slot was
// emptied. The slot takes its own lock, always before the core's state lock
// and never while that lock is held.
#ifndef TARNWICK_CORE_STATE_PEER_NET_H_
#define TARNWICK_CORE_STATE_PEER_NET_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/crypto/secret_bytes.h"
#include "core/records/pairing.h"

namespace tarnwick_core {

// A local address an endpoint is bound to.
struct BoundAddress {
  bool ipv4 = true;
  std::string ip;
  uint16_t port = 0;
};

// A socket address of a peer, as LAN discovery or a pairing offer gives it.
struct PeerAddress {
  std::string ip;  // IPv4 or IPv6 text
  uint16_t port = 0;
  bool operator==(const PeerAddress&) const = default;
};

// A peer's signed time as a sync round received it.
struct TimeSample {
  int64_t wall_ms = 0;  // the peer's signed time
  int64_t tick_ms = 0;  // this device's monotonic tick count when it arrived
  bool from_time_source = false;
};

// The inviting device's pairing in progress, in memory only. The ephemeral
// secret wipes itself whenever the pairing is dropped.
struct PendingPairing {
  PairingOffer offer;
  std::optional<JoinRequest> join;  // the accepted join request, once there is one
  std::chrono::steady_clock::time_point created_at;
  SecretKey32 eph_secret;  // the secret half of the offer's `eph`
};

// What the peer network keeps in the core state, under the state lock.
struct PeerState {
  // By endpoint id: where each device was last found. The sync round dials
  // only devices listed here.
  std::map<std::string, std::vector<PeerAddress>> peer_addrs;
  // On a joining device, the inviter's endpoint id, dialed until the
  // inviter's member record arrives.
  std::optional<std::string> pairing_peer;
  // By endpoint id: each peer's latest time sample.
  std::map<std::string, TimeSample> time_samples;
  // On an inviting device, at most one pairing in progress.
  std::optional<PendingPairing> pending_pairing;
};

class PeerNet {
 public:
  virtual ~PeerNet() = default;
  virtual bool listening() const = 0;
  virtual std::vector<BoundAddress> bound_addresses() const = 0;
  // Ends the endpoint's activity now, even while others still hold it, and
  // returns once none of its threads runs any more. Nothing to do for an
  // endpoint without threads of its own.
  virtual void stop() {}
};

// Starts an endpoint keyed by the device's endpoint secret: listening on
// `port` (0: the system chooses) or, with no port, dial-only.
using PeerNetStarter = std::function<CoreResult<std::shared_ptr<PeerNet>>(
    const SecretKey32& net_secret, std::optional<uint16_t> port)>;

// The starter of a build without a peer endpoint: every start fails with
// Network "peer network not available".
CoreResult<std::shared_ptr<PeerNet>> unavailable_peer_net(const SecretKey32& net_secret,
                                                          std::optional<uint16_t> port);

// Network "peer network stopped": what the peer network answers once its
// slot is closed or its core has gone.
CoreError peer_net_stopped();

// At most one PeerNet, behind its own lock.
class PeerNetSlot {
 public:
  explicit PeerNetSlot(PeerNetStarter starter = unavailable_peer_net)
      : starter_(std::move(starter)) {}

  // Replaces the way endpoints are started (the agent's real endpoint, or a
  // test double). Call before any thread uses the slot.
  void set_starter(PeerNetStarter starter) { starter_ = std::move(starter); }

  // What Hold::take took out of the slot.
  struct Taken {
    // To be released once the caller holds no state lock: the endpoint's
    // tasks may be waiting for it, and the last release waits for them.
    std::shared_ptr<PeerNet> net;
    // The port of the listening endpoint taken; none for a dial-only one.
    std::optional<uint16_t> listening_port;
  };

  // The slot under its lock for as long as the Hold lives, for a caller
  // that must look at the slot and change it in one step.
  class Hold {
   public:
    explicit Hold(PeerNetSlot& slot) : slot_(slot), lock_(slot.mutex_) {}

    // Empties the slot.
    Taken take();
    // See PeerNetSlot::start_listening.
    CoreResult<void> start_listening(uint16_t port, const std::function<SecretKey32()>& net_secret);

   private:
    PeerNetSlot& slot_;
    std::unique_lock<std::mutex> lock_;
  };

  Hold hold() { return Hold(*this); }

  // The port the endpoint is bound to, when the slot holds a listening
  // endpoint; none otherwise.
  std::optional<uint16_t> listening_port();

  // Empties the slot; the endpoint stops once no one else holds it.
  void clear();

  // Ends the peer network for good, for the core's owner before it lets the
  // core go: empties the slot, refuses every later start (Network "peer
  // network stopped") and stops the endpoint it held at once. The endpoint's
  // tasks hold the core only for single steps, which this waits for, so the
  // owner's release is the core's last. Must not be called from the
  // endpoint's own threads.
  void close();

  // Unless a listening endpoint is already there, replaces the slot's
  // content by a listening endpoint on `port`. `net_secret` is called (and
  // may take the state lock) only when an endpoint is started.
  CoreResult<void> start_listening(uint16_t port, const std::function<SecretKey32()>& net_secret);

  // The slot's endpoint, listening or not; when the slot is empty a
  // dial-only endpoint is started and kept in it. `net_secret` as above.
  CoreResult<std::shared_ptr<PeerNet>> handle(const std::function<SecretKey32()>& net_secret);

 private:
  std::mutex mutex_;
  PeerNetStarter starter_;
  std::shared_ptr<PeerNet> net_;
  bool closed_ = false;
};

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_STATE_PEER_NET_H_
