#pragma once

// The channel on which the LAN thread wakes the sync thread: each message
// asks for one sync round now. Messages queue up without bound, each ending
// one later wait at once. The sender and the receiver may live on different
// threads; the channel lives as long as either end.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace tarnwick_agent {

namespace sync_wake_detail {
struct Queue {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t pending = 0;
};
}  // namespace sync_wake_detail

class SyncWakeSender {
 public:
  explicit SyncWakeSender(std::shared_ptr<sync_wake_detail::Queue> queue)
      : queue_(std::move(queue)) {}

  void send();

 private:
  std::shared_ptr<sync_wake_detail::Queue> queue_;
};

class SyncWakeReceiver {
 public:
  explicit SyncWakeReceiver(std::shared_ptr<sync_wake_detail::Queue> queue)
      : queue_(std::move(queue)) {}

  // Consumes one message and returns true as soon as one is there, or
  // returns false at `deadline`. With no sender left it simply waits until
  // the deadline.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<sync_wake_detail::Queue> queue_;
};

std::pair<SyncWakeSender, SyncWakeReceiver> new_sync_wake();

}  // namespace tarnwick_agent
