#pragma once

// The time the verification loops go by: elapsed time since the loop began
// and the pause between frames. The program uses the machine's monotonic
// clock; tests and the recorded-frames build use a virtual one whose time
// moves only when the loop pauses, so a long verification plays out at once.

#include <chrono>

namespace tarnwick_verifier {

class LoopClock {
 public:
  virtual ~LoopClock() = default;
  // Time since the clock was made.
  virtual std::chrono::milliseconds elapsed() const = 0;
  virtual void sleep(std::chrono::milliseconds pause) = 0;
};

class SteadyLoopClock final : public LoopClock {
 public:
  std::chrono::milliseconds elapsed() const override;
  void sleep(std::chrono::milliseconds pause) override;

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class VirtualLoopClock final : public LoopClock {
 public:
  std::chrono::milliseconds elapsed() const override { return now_; }
  void sleep(std::chrono::milliseconds pause) override { now_ += pause; }

 private:
  std::chrono::milliseconds now_{0};
};

}  // namespace tarnwick_verifier
