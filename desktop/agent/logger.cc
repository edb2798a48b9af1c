/*
 * Turns log calls into single text lines and appends them to the installed logger's file. The free
 * log function finds the process-wide logger and passes the record on; the logger drops it by
 * level, formats it with the current time and writes it under its mutex. The logger must be
 * installed before other threads log, because the shared pointer to it is read without a lock.
 */
#include "desktop/agent/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <span>

#include "platform/files.h"

namespace tarnwick_agent {
namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

// A function-local static is built on first use, so a call made during static initialisation finds
// an empty pointer rather than an unbuilt one.
std::unique_ptr<Logger>& installed() {
  static std::unique_ptr<Logger> logger;
  return logger;
}

std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kWarn:
      return " WARN";
    case LogLevel::kInfo:
      return " INFO";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kTrace:
      break;
  }
  return "TRACE";
}

int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kMicrosPerSecond + ts.tv_nsec / 1000;
}

}  // namespace

std::string format_log_line(int64_t unix_us, LogLevel level, std::string_view target,
                            std::string_view message, LogFields fields) {
  // Floor division keeps the fraction positive for times before 1970.
  int64_t seconds = unix_us / kMicrosPerSecond;
  // The remainder takes the sign of the dividend: -1 gives 0 seconds and -1 micros, corrected
  // below to -1 seconds and 999999 micros, which prints as 23:59:59.999999 on 1969-12-31.
  int64_t micros = unix_us % kMicrosPerSecond;
  if (micros < 0) {
    micros += kMicrosPerSecond;
    seconds -= 1;
  }
  time_t t = static_cast<time_t>(seconds);
  tm utc{};
  gmtime_r(&t, &utc);
  std::string line = fmt::format(
      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}", utc.tm_year + 1900, utc.tm_mon + 1,
      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros, level_text(level), target, message);
  for (const auto& field : fields) {
    fmt::format_to(std::back_inserter(line), " {}={}", field.name, field.value);
  }
  line += '\n';
  return line;
}

std::unique_ptr<Logger> Logger::open(const std::filesystem::path& path, LogLevel lowest) {
  // O_APPEND puts each write at the file's current end, and O_CLOEXEC keeps the descriptor out of
  // programs the agent executes.
  tarnwick_platform::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!file.valid()) {
    return nullptr;
  }
  return std::unique_ptr<Logger>(new Logger(std::move(file), lowest));
}

void Logger::write(LogLevel level, std::string_view target, std::string_view message,
                   LogFields fields) {
  // Levels are declared from most to least severe, so a greater value is less important: with
  // kInfo as the lowest, kDebug is dropped.
  if (level > lowest_) {
    return;
  }
  // Formatting happens before the lock is taken, so threads wait for one another just for the
  // write.
  std::string line = format_log_line(now_us(), level, target, message, fields);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  std::lock_guard lock(mutex_);
  // A log that cannot be written is no reason to stop the agent. Its file
  // shares the disk with the store, so when that is full the line goes to
  // standard error, which the service manager keeps in its journal.
  if (!tarnwick_platform::write_all(file_.get(), bytes))
    tarnwick_platform::write_all(STDERR_FILENO, bytes);
}

void install_logger(std::unique_ptr<Logger> logger) {
  installed() = std::move(logger);
}

void log(LogLevel level, std::string_view target, std::string_view message, LogFields fields) {
  if (Logger* logger = installed().get()) {
    logger->write(level, target, message, fields);
  }
}

}  // namespace tarnwick_agent
