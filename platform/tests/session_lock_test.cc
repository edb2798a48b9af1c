/*
 * Checks that spawn_detached starts a program and reports false for one it cannot start.
 */
#include "platform/session_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace tarnwick_platform {
namespace {

TEST(SpawnDetachedTest, StartsTheProgramWithItsArgumentsWithoutWaiting) {
  char folder[] = "/tmp/twk-spawn-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(folder);
  std::filesystem::path marker = dir / "started";
  ASSERT_TRUE(spawn_detached({"/usr/bin/touch", marker.string()}));
  // The call may return before touch has run, so the marker is polled for up to 500 times 10 ms, 5
  // seconds in all.
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove_all(dir);
}

TEST(SpawnDetachedTest, RefusesWhatItCannotStart) {
  // An empty command names no program, and must give false.
  EXPECT_FALSE(spawn_detached({}));
  EXPECT_FALSE(spawn_detached({"/nonexistent/program"}));
  // A bare name is never looked up in PATH.
  EXPECT_FALSE(spawn_detached({"touch", "/tmp/twk-never"}));
}

}  // namespace
}  // namespace tarnwick_platform
