#include "desktop/agent/storage_failure_log.h"

#include "desktop/agent/logger.h"

namespace tarnwick_agent {

namespace {
constexpr std::chrono::minutes kLineInterval{1};
// How often the log's thread looks for a due line while failures are
// counted: the line is written at most this late.
constexpr std::chrono::seconds kDueCheck{1};
}  // namespace

StorageFailureLog::StorageFailureLog(Clock now)
    : now_(std::move(now)),
      writer_([this](const std::stop_token& stop) { write_due_lines(stop); }) {}

StorageFailureLog::~StorageFailureLog() {
  writer_.request_stop();
}

void StorageFailureLog::note(std::string_view what, std::string_view error) {
  std::lock_guard lock(mutex_);
  ++count_;
  last_what_ = what;
  last_error_ = error;
  if (last_line_ && now_() - *last_line_ < kLineInterval) {
    counted_.notify_all();
    return;
  }
  write_line();
}

void StorageFailureLog::write_due_line() {
  std::lock_guard lock(mutex_);
  if (count_ > 0 && (!last_line_ || now_() - *last_line_ >= kLineInterval))
    write_line();
}

void StorageFailureLog::write_line() {
  log_error("tarnwick_agent::storage", "could not store",
            {{"what", last_what_}, {"error", last_error_}, {"failures", std::to_string(count_)}});
  last_line_ = now_();
  count_ = 0;
}

void StorageFailureLog::write_due_lines(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex_);
      // Sleeps until a failure is counted, then looks once a second.
      counted_.wait(lock, stop, [&] { return count_ > 0; });
    }
    write_due_line();
    std::unique_lock lock(mutex_);
    counted_.wait_for(lock, stop, kDueCheck, [] { return false; });
  }
}

}  // namespace tarnwick_agent
