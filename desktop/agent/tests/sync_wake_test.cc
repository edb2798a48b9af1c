/*
 * Checks the wake channel by real waits: a wait gives true when a message ends it and false when
 * the deadline does. The long deadlines make a lost message show as a stall, the short ones
 * measure a full wait.
 */
#include "desktop/agent/sync_wake.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace tarnwick_agent {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(SyncWake, EachMessageEndsOneWaitAtOnce) {
  auto [sender, receiver] = new_sync_wake();
  for (int i = 0; i < 3; ++i) {
    sender.send();
  }
  auto far = Clock::now() + std::chrono::minutes(5);
  // Three sends before any wait must serve three waits; they are not merged into one.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(receiver.wait_until(far));
  }
  auto start = Clock::now();
  // The fourth wait finds nothing left and runs its full 50 ms.
  EXPECT_FALSE(receiver.wait_until(start + milliseconds(50)));
  EXPECT_GE(Clock::now() - start, milliseconds(50));
}

TEST(SyncWake, AMessageFromAnotherThreadEndsAWaitInProgress) {
  auto [sender, receiver] = new_sync_wake();
  std::thread lan([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(milliseconds(20));
    s.send();
  });
  EXPECT_TRUE(receiver.wait_until(Clock::now() + std::chrono::minutes(5)));
  lan.join();
}

TEST(SyncWake, WithoutASenderTheWaitLastsUntilTheDeadline) {
  // Kept as a pair so that the sender can be moved out and destroyed first; its loss must not end
  // the wait early.
  auto channel = new_sync_wake();
  SyncWakeReceiver receiver = channel.second;
  { auto gone = std::move(channel.first); }
  auto start = Clock::now();
  EXPECT_FALSE(receiver.wait_until(start + milliseconds(50)));
  EXPECT_GE(Clock::now() - start, milliseconds(50));
}

}  // namespace
}  // namespace tarnwick_agent
