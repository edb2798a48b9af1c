// Runs independent work on all cores: for the checks that opening the core
// makes on every stored event (reading and signature verification), which
// dominate its time.
#ifndef TARNWICK_CORE_BASE_PARALLEL_H_
#define TARNWICK_CORE_BASE_PARALLEL_H_

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnwick_core {

// Calls `work(i)` for every i in [0, count), split into contiguous ranges
// over at most one thread per core, each range of at least `min_per_thread`
// calls (costly calls justify a thread for fewer of them); returns when all
// calls are done. `work` must not throw and must touch only what belongs to
// its own index.
template <typename Work>
void parallel_for(size_t count, const Work& work, size_t min_per_thread = 256) {
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t threads =
      std::min(cores, std::max<size_t>(1, count / std::max<size_t>(1, min_per_thread)));
  auto run_range = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i)
      work(i);
  };
  if (threads == 1)
    return run_range(0, count);
  std::vector<std::jthread> pool;
  const size_t per_thread = (count + threads - 1) / threads;
  size_t begin = per_thread;
  for (; begin < count; begin += per_thread) {
    // Where no further thread can start (a limit on the user's tasks), the
    // calling thread does the rest itself.
    try {
      pool.emplace_back(run_range, begin, std::min(count, begin + per_thread));
    } catch (const std::system_error&) {
      break;
    }
  }
  run_range(0, std::min(count, per_thread));
  if (begin < count)
    run_range(begin, count);
}

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_BASE_PARALLEL_H_
