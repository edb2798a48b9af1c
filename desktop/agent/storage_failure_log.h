#pragma once

// The log of the changes the agent could not store. On a full or failing
// disk every command that changes something, every heartbeat and every
// tamper event fails to be stored while enforcement goes on; the log shows
// that without filling up: the first failure is written at once, later ones
// at most once a minute as one line with how many there were since the last
// line, and a counted failure reaches the log within a minute even when no
// other follows.
//
//   2026-12-18T10:00:00.000000Z ERROR tarnwick_agent::storage: could not store
//       what=heartbeat error=storage: database or disk is full failures=1

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/agent/counted_warning.h"
#include "platform/clock.h"

namespace tarnwick_agent {

inline constexpr std::chrono::minutes kStorageWarningInterval{1};

class StorageFailureLog {
 public:
  explicit StorageFailureLog(std::shared_ptr<const tarnwick_platform::Clock> clock =
                                 std::make_shared<tarnwick_platform::SystemClock>());

  // Counts one failure to store `what` with the failure's text. Any thread
  // may call it.
  void note(std::string_view what, std::string_view error) {
    lines_.note({std::string(what), std::string(error)});
  }

 private:
  struct Failure {
    std::string what;
    std::string error;
  };
  static void write(uint64_t count, const Failure& latest, const std::vector<std::string>&);

  CountedWarning<Failure> lines_;
};

}  // namespace tarnwick_agent
