/*
 * Checks that parallel_for neither skips nor repeats an index, counting calls in atomics.
 */
#include "core/base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tarnwick_core {
namespace {

TEST(ParallelForTest, CallsEveryIndexExactlyOnce) {
  // The first three counts stay below the default 256 per thread and run on the calling thread.
  for (size_t count : {size_t{0}, size_t{1}, size_t{255}, size_t{10'007}}) {
    std::vector<std::atomic<int>> calls(count);
    parallel_for(count, [&](size_t i) { calls[i]++; });
    for (size_t i = 0; i < count; ++i)
      ASSERT_EQ(calls[i].load(), 1) << count << " " << i;
  }
}

}  // namespace
}  // namespace tarnwick_core
