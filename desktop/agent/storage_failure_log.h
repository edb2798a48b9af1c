#pragma once

// The log of the changes the agent could not store. On a full or failing
// disk every command that changes something, every heartbeat and every
// tamper event fails to be stored while enforcement goes on; the log shows
// that without filling up: the first failure is written at once, later ones
// at most once a minute as one line with how many there were since the last
// line. A counted failure reaches the log within a minute even when no other
// follows: a thread of the log writes the line when it is due.
//
//   2026-12-18T10:00:00.000000Z ERROR tarnwick_agent::storage: could not store
//       what=heartbeat error=storage: database or disk is full failures=1

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tarnwick_agent {

class StorageFailureLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit StorageFailureLog(Clock now = std::chrono::steady_clock::now);
  ~StorageFailureLog();
  StorageFailureLog(const StorageFailureLog&) = delete;
  StorageFailureLog& operator=(const StorageFailureLog&) = delete;

  // Counts one failure to store `what` with the failure's text, and writes
  // the line when a minute has passed since the last one. Any thread may
  // call it.
  void note(std::string_view what, std::string_view error);

  // Writes the line of the failures counted since the last line once a
  // minute has passed since it. The log's thread calls it; any may.
  void write_due_line();

 private:
  void write_line();  // with mutex_ held
  void write_due_lines(const std::stop_token& stop);

  std::mutex mutex_;
  std::condition_variable_any counted_;
  Clock now_;
  std::optional<std::chrono::steady_clock::time_point> last_line_;
  uint64_t count_ = 0;
  std::string last_what_;
  std::string last_error_;
  std::jthread writer_;  // last, so that it stops first
};

}  // namespace tarnwick_agent
