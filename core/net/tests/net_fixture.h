// Devices of one profile as agents run them, for the peer network's tests:
// each a real core in a temporary folder of its own whose peer endpoint is
// the QUIC transport on the loopback address.
#ifndef TARNWICK_CORE_NET_TESTS_NET_FIXTURE_H_
#define TARNWICK_CORE_NET_TESTS_NET_FIXTURE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/net/quic_peer_net.h"
#include "core/records/config.h"
#include "core/records/events.h"
#include "core/state/core.h"
#include "core/tests/test_support.h"
#include "quic/endpoint.h"

namespace tarnwick_core::testing {

inline constexpr int64_t kNetStart = 1'750'000'000'000;

class NetDevice {
 public:
  // The endpoint binds to `address`: loopback unless a test made its own
  // network.
  explicit NetDevice(std::string address = "127.0.0.1");
  ~NetDevice();
  NetDevice(const NetDevice&) = delete;
  NetDevice& operator=(const NetDevice&) = delete;

  std::string id() const;
  std::string node_id() const;
  // This device as a member with `role`, endpoint id included.
  Member member(Role role) const;

  // Starts the listening endpoint on a port the system chooses and returns
  // its address.
  PeerAddress listen();

  // Appends an event of this device at `at_ms`; the test fails if refused.
  void append(int64_t at_ms, EventKind kind);
  // Every stored event's JSON text, sorted.
  std::vector<std::string> stored_texts() const;
  size_t stored_count() const { return stored_texts().size(); }
  // Every stored notice's JSON text, by id.
  std::vector<std::string> notice_texts() const;

  // Waits until the listening endpoint has refused a connection or a
  // handshake for want of room, at most `limit`; whether it has.
  bool wait_for_refusal(std::chrono::milliseconds limit);
  // The sources the endpoint's refusals named: those refused, and those
  // that held the places.
  std::set<std::string> refused_sources();
  std::set<std::string> place_holders();
  // The malformed frames the endpoint's incoming connections carried.
  std::vector<MalformedFrame> malformed_frames();

  std::shared_ptr<Core> core;

 private:
  struct Refusals {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    std::set<std::string> sources;
    std::set<std::string> held_by;
    std::vector<MalformedFrame> malformed;
  };

  TempDir dir_;
  std::string address_;
  std::shared_ptr<Refusals> refusals_ = std::make_shared<Refusals>();
};

// A host at the loopback address `source` that starts `count` handshakes
// with the endpoint `node_id` at `target`, answers the Retry each may get
// and then says nothing more, as a host flooding the network with stalled
// handshakes does.
class StalledHandshakes {
 public:
  StalledHandshakes(const std::string& source, const PeerAddress& target,
                    const std::string& node_id, int count);
  ~StalledHandshakes();
  StalledHandshakes(const StalledHandshakes&) = delete;
  StalledHandshakes& operator=(const StalledHandshakes&) = delete;

 private:
  void relay();

  std::shared_ptr<tarnwick_quic::Runtime> runtime_;
  std::shared_ptr<tarnwick_quic::Endpoint> dialer_;
  asio::io_context io_;
  // One socket at `source` per handshake: what it receives from its dialer
  // goes to the target, and of the target's answers only a Retry goes back.
  std::vector<asio::ip::udp::socket> relays_;
  std::vector<std::optional<asio::ip::udp::endpoint>> dialers_;
  asio::ip::udp::endpoint target_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// `count` connections on the pairing protocol from a host at the loopback
// address `source` that never send anything.
class SilentPairingConnections {
 public:
  SilentPairingConnections(const std::string& source, const PeerAddress& target,
                           const std::string& node_id, int count);
  ~SilentPairingConnections();
  SilentPairingConnections(const SilentPairingConnections&) = delete;
  SilentPairingConnections& operator=(const SilentPairingConnections&) = delete;

  // How many of them the target let in, or keeps waiting for a first frame.
  int established() const { return static_cast<int>(connections_.size()); }
  // Whether the target has closed every one of them within `limit`.
  bool all_closed_within(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<tarnwick_quic::Runtime> runtime_;
  std::shared_ptr<tarnwick_quic::Endpoint> endpoint_;
  std::vector<tarnwick_quic::Connection> connections_;
};

// A host at the loopback address `source` that keeps one connection on the
// pairing protocol open to the endpoint `node_id` at `target` and says
// nothing on it; whenever one ends or is refused, it opens the next.
class SilentPairingHost {
 public:
  SilentPairingHost(const std::string& source, const PeerAddress& target,
                    const std::string& node_id);
  ~SilentPairingHost();
  SilentPairingHost(const SilentPairingHost&) = delete;
  SilentPairingHost& operator=(const SilentPairingHost&) = delete;

  // How many of its connections the target has let in so far.
  int established() const { return *established_; }

 private:
  std::shared_ptr<std::atomic<int>> established_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<tarnwick_quic::Runtime> runtime_;
};

// Makes `owner` the genesis owner of a profile at kNetStart whose members
// are `owner` then each of `others` with `role`; each other device learns
// the profile's id and the owner's endpoint as pairing would leave them,
// and holds none of the profile's events yet.
void make_profile(NetDevice& owner, const std::vector<NetDevice*>& others,
                  Role role = Role::kOwner);

// Lets `from` dial `to` at `address`, as LAN discovery would.
void know_address(NetDevice& from, const NetDevice& to, const PeerAddress& address);

// Whether `error` is how a joining device sees an inviting device that
// refused its join, whenever the close without an answer reached it.
bool is_join_refusal(const CoreError& error);

// Runs `step` in a forked child, so that what it does to its process
// (namespaces, user, limits) ends with the child, and returns the text the
// step returned; "the child ended otherwise" when the child did not end
// normally after writing it.
std::string text_of_child(const std::function<std::string()>& step);

}  // namespace tarnwick_core::testing

#endif  // TARNWICK_CORE_NET_TESTS_NET_FIXTURE_H_
