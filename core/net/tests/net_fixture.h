// Devices of one profile as agents run them, for the peer network's tests:
// each a real core in a temporary folder of its own whose peer endpoint is
// the QUIC transport on the loopback address.
#ifndef TARNWICK_CORE_NET_TESTS_NET_FIXTURE_H_
#define TARNWICK_CORE_NET_TESTS_NET_FIXTURE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/records/config.h"
#include "core/records/events.h"
#include "core/state/core.h"
#include "core/tests/test_support.h"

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

  std::shared_ptr<Core> core;

 private:
  TempDir dir_;
  std::string address_;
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
// refused its join. The refusal closes the connection without an answer,
// which reaches the joining device either after it finished sending ("the
// other device did not accept the request") or while it was still sending
// (the transport's Network error).
bool is_join_refusal(const CoreError& error);

}  // namespace tarnwick_core::testing

#endif  // TARNWICK_CORE_NET_TESTS_NET_FIXTURE_H_
