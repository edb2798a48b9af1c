/*
 * Runs the real sync loop on its own thread against a scripted core and watches the shared status.
 * Tests wake the loop through the channel, wait until the core has counted the round, and then
 * look at the recorded sync time. The fake clock supplies that time, while the pause between
 * rounds is measured in real time. Each test ends with stop(), which joins the thread before the
 * test's local core goes away.
 */
#include "desktop/agent/sync_thread.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "desktop/agent/agent_status.h"
#include "desktop/agent/service.h"
#include "platform/tests/eventually.h"

namespace tarnwick_agent {
namespace {

using tarnwick_platform::testing_support::eventually;

// A core whose rounds give the outcomes a test lines up, one per round.
class RoundsCore : public ServiceCore {
 public:
  explicit RoundsCore(std::vector<tl::expected<uint32_t, std::string>> outcomes)
      : outcomes_(std::move(outcomes)) {}

  // The count rises under the lock before the outcome is returned, so a test can see the round
  // counted while the loop has yet to act on it. Rounds past the list succeed with 0 exchanges.
  tl::expected<uint32_t, std::string> sync_round(int64_t, int64_t) override {
    std::lock_guard lock(mutex_);
    const size_t round = rounds_++;
    return round < outcomes_.size() ? outcomes_[round] : tl::expected<uint32_t, std::string>(0u);
  }
  bool has_members() override { return members; }
  size_t rounds() {
    std::lock_guard lock(mutex_);
    return rounds_;
  }

  tl::expected<void, std::string> set_time_source() override { return {}; }
  tl::expected<void, std::string> peer_net_start(uint16_t) override { return {}; }
  void peer_net_stop() override {}
  int64_t trusted_now_ms(int64_t wall_ms, int64_t) override { return wall_ms; }
  void record_service_stopped(int64_t) override {}
  tl::expected<void, std::string> checkpoint() override { return {}; }
  std::optional<std::string> discovery_tag(int64_t) override { return std::nullopt; }
  bool parse_peer_addrs(int64_t, std::string_view, std::string_view, uint16_t) override {
    return false;
  }
  std::string handle_request(int64_t, int32_t, tarnwick_core::AgentStatus, std::string&) override {
    return "";
  }

  // Atomic because the sync thread may read it while the test owns it.
  std::atomic<bool> members{true};

 private:
  std::mutex mutex_;
  std::vector<tl::expected<uint32_t, std::string>> outcomes_;
  size_t rounds_ = 0;
};

class SyncThread : public ::testing::Test {
 protected:
  void start(RoundsCore& core) {
    auto [sender, receiver] = new_sync_wake();
    wake = sender;
    // The receiver is copied because it is local to start(), which returns while the thread runs.
    // The core is captured by reference and must outlive the thread.
    thread = std::thread([&, receiver] { sync_thread(core, status, shutdown, receiver, clock); });
  }
  void stop() {
    // The flag is set before the message, so the loop finds it when it wakes. A std::thread
    // destroyed without join() would end the process.
    shutdown = true;
    wake->send();
    thread.join();
  }

  tarnwick_platform::FakeClock clock;
  SharedAgentStatus status;
  std::atomic<bool> shutdown{false};
  std::optional<SyncWakeSender> wake;
  std::thread thread;
};

TEST_F(SyncThread, OnlyARoundThatCompletedAnExchangeSetsTheSyncTime) {
  clock.set_wall_ms(5'000);
  RoundsCore core({0u, tl::make_unexpected(std::string("network: timeout")), 2u, 0u});
  start(core);
  eventually([&] { return core.rounds() >= 1; });
  EXPECT_FALSE(status.copy().synced_at_ms) << "no exchange completed";
  wake->send();
  eventually([&] { return core.rounds() >= 2; });
  EXPECT_FALSE(status.copy().synced_at_ms) << "a failed round";
  clock.set_wall_ms(9'000);
  wake->send();
  eventually([&] { return core.rounds() >= 3; });
  // A second wait is needed: the third round is counted before the loop stores its time.
  eventually([&] { return status.copy().synced_at_ms.has_value(); });
  EXPECT_EQ(status.copy().synced_at_ms, 9'000);
  clock.set_wall_ms(12'000);
  wake->send();
  eventually([&] { return core.rounds() >= 4; });
  // The fourth round succeeds with 0 exchanges at 12'000, so the time of the third stays.
  EXPECT_EQ(status.copy().synced_at_ms, 9'000);
  stop();
}

TEST_F(SyncThread, WithoutAProfileTheNextRoundComesAfterThreeSeconds) {
  RoundsCore core({});
  // Set before the thread starts, so that the first wait is already the short one.
  core.members = false;
  const auto started = std::chrono::steady_clock::now();
  start(core);
  // No wake is sent, so only the timeout can bring the second round.
  eventually([&] { return core.rounds() >= 2; });
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, kSyncWaitWithoutProfile);
  EXPECT_LT(waited, kSyncWaitWithProfile);
  stop();
}

}  // namespace
}  // namespace tarnwick_agent
