#pragma once

// A warning about something that can happen thousands of times a minute
// (connections refused, malformed frames): the first is written at once,
// then at most one line per interval, each with how many happened since the
// last line. What happened after a line is written when that interval ends,
// whether or not anything follows, so that a single burst always reaches
// the log within one interval. A thread of its own writes those lines; any
// thread may note.
//
//   CountedWarning<Refusal> refusals(write_line, clock, std::chrono::minutes(1));
//   refusals.note(refusal, {refusal.source});

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace tarnwick_agent {

template <class Latest>
class CountedWarning {
 public:
  // At most this many names are kept for one line.
  static constexpr size_t kMaxNames = 16;

  // Writes one line: how many happened since the last line, the latest of
  // them, and the names noted with them, each once, in the order first seen.
  using Writer = std::function<void(uint64_t count, const Latest& latest,
                                    const std::vector<std::string>& names)>;

  CountedWarning(Writer write, std::shared_ptr<const tarnwick_platform::Clock> clock,
                 std::chrono::milliseconds interval)
      : write_(std::move(write)), clock_(std::move(clock)), interval_ms_(interval.count()) {
    thread_ = std::thread([this] { write_when_due(); });
  }
  // What is still to be written is dropped.
  ~CountedWarning() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  CountedWarning(const CountedWarning&) = delete;
  CountedWarning& operator=(const CountedWarning&) = delete;

  // Counts one happening, with the names it concerns.
  void note(Latest latest, const std::vector<std::string>& names = {}) {
    std::lock_guard lock(mutex_);
    ++count_;
    latest_ = std::move(latest);
    for (const std::string& name : names) {
      if (names_.size() < kMaxNames &&
          std::find(names_.begin(), names_.end(), name) == names_.end())
        names_.push_back(name);
    }
    const int64_t now = clock_->tick_ms();
    if (!last_line_ms_ || now - *last_line_ms_ >= interval_ms_)
      write_line(now);
    else if (count_ == 1)
      changed_.notify_all();  // the writer waits for a first one; later ones it has in view
  }

 private:
  // The clock may jump ahead of the waits (a test's clock, a machine that
  // slept), so a pending line looks at it at least this often.
  static constexpr std::chrono::seconds kLookAgain{1};

  // The caller holds the mutex.
  void write_line(int64_t now) {
    write_(count_, *latest_, names_);
    last_line_ms_ = now;
    count_ = 0;
    names_.clear();
  }

  void write_when_due() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (count_ == 0) {
        changed_.wait(lock);
        continue;
      }
      const int64_t now = clock_->tick_ms();
      const int64_t left_ms = *last_line_ms_ + interval_ms_ - now;
      if (left_ms <= 0) {
        write_line(now);
        continue;
      }
      changed_.wait_for(lock, std::min<std::chrono::milliseconds>(
                                  std::chrono::milliseconds(left_ms), kLookAgain));
    }
  }

  const Writer write_;
  const std::shared_ptr<const tarnwick_platform::Clock> clock_;
  const int64_t interval_ms_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::optional<int64_t> last_line_ms_;
  uint64_t count_ = 0;
  std::optional<Latest> latest_;
  std::vector<std::string> names_;
  std::thread thread_;  // last: it uses everything above
};

}  // namespace tarnwick_agent
