/*
 * Counts wake messages under a mutex shared by both ends, with a condition variable to rouse the
 * waiting receiver.
 */
#include "desktop/agent/sync_wake.h"

namespace tarnwick_agent {

void SyncWakeSender::send() {
  {
    std::lock_guard lock(queue_->mutex);
    ++queue_->pending;
  }
  queue_->changed.notify_one();
}

bool SyncWakeReceiver::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(queue_->mutex);
  // The count is tested before sleeping, so a message sent earlier is not lost, even when the
  // deadline has passed.
  if (!queue_->changed.wait_until(lock, deadline, [this] { return queue_->pending > 0; })) {
    return false;
  }
  --queue_->pending;
  return true;
}

std::pair<SyncWakeSender, SyncWakeReceiver> new_sync_wake() {
  auto queue = std::make_shared<sync_wake_detail::Queue>();
  return {SyncWakeSender(queue), SyncWakeReceiver(queue)};
}

}  // namespace tarnwick_agent
