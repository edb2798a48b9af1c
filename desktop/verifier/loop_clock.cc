/*
 * Measures whole milliseconds, rounded down, since the clock object was made, and pauses by
 * putting the calling thread to sleep.
 */
#include "desktop/verifier/loop_clock.h"

#include <thread>

namespace tarnwick_verifier {

std::chrono::milliseconds SteadyLoopClock::elapsed() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start_);
}

void SteadyLoopClock::sleep(std::chrono::milliseconds pause) {
  std::this_thread::sleep_for(pause);
}

}  // namespace tarnwick_verifier
