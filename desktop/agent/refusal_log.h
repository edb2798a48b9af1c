#pragma once

// The logs of what hosts on the local network do to the peer endpoint: the
// incoming connections it refused for want of room (with the silent ones
// whose places newer connections took), and the malformed frames that
// incoming connections carried. Each writes one line at most once a minute,
// with how many there were since its last line, the latest one and the
// sources concerned, so that a host flooding the network is seen in the log
// without filling it. What came after a line is written a minute after it,
// whether or not more follows.

#include <chrono>
#include <memory>

#include "core/net/quic_peer_net.h"
#include "desktop/agent/counted_warning.h"
#include "platform/clock.h"
#include "quic/endpoint.h"

namespace tarnwick_agent {

inline constexpr std::chrono::minutes kPeerWarningInterval{1};

class RefusalLog {
 public:
  explicit RefusalLog(std::shared_ptr<const tarnwick_platform::Clock> clock =
                          std::make_shared<tarnwick_platform::SystemClock>());

  // Counts one refusal. Any thread may call it.
  void note(const tarnwick_quic::Refusal& refusal) { lines_.note(refusal, refusal.held_by); }

 private:
  CountedWarning<tarnwick_quic::Refusal> lines_;
};

class MalformedFrameLog {
 public:
  explicit MalformedFrameLog(std::shared_ptr<const tarnwick_platform::Clock> clock =
                                 std::make_shared<tarnwick_platform::SystemClock>());

  // Counts one malformed frame. Any thread may call it.
  void note(const tarnwick_core::MalformedFrame& frame) { lines_.note(frame, {frame.source}); }

 private:
  CountedWarning<tarnwick_core::MalformedFrame> lines_;
};

}  // namespace tarnwick_agent
