#pragma once

// Waiting in a test for something another thread or process brings about.
//
// The wait ends as soon as the condition holds; its bound only stops a test
// that would otherwise hang, so it is generous enough for a machine that is
// slow or busy with other work.

#include <chrono>
#include <thread>

namespace tarnwick_platform::testing_support {

inline constexpr std::chrono::seconds kEventuallyLimit{60};

// Polls `condition` until it holds or `limit` has passed; returns whether
// it held.
template <typename Condition>
bool eventually(Condition condition, std::chrono::steady_clock::duration limit = kEventuallyLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarnwick_platform::testing_support
