#pragma once

// The agent's log: one line per record appended to one file.
//
//   2026-12-17T04:05:42.123456Z ERROR tarnwick_agent::service: message name=value
//
// The time stamp is UTC, the level five characters wide, then the record's
// target (the module path), ": ", the message and each field as " name=value".
// Records below the info level are dropped, unless the process asked for
// debug records (to follow discovery and sync). A process installs one Logger at
// start; until then, or when its file could not be opened, records go
// nowhere. A line the file does not take (a full disk) goes to standard
// error. Any thread may log; lines never interleave.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace tarnwick_agent {

enum class LogLevel { kError, kWarn, kInfo, kDebug, kTrace };

struct LogField {
  std::string_view name;
  std::string value;
};

using LogFields = std::initializer_list<LogField>;

// One log line, line feed included, for a record made at `unix_us`
// (microseconds since 1970).
std::string format_log_line(int64_t unix_us, LogLevel level, std::string_view target,
                            std::string_view message, LogFields fields);

class Logger {
 public:
  // Opens `path` for appending, creating it when missing and never
  // truncating it; nothing when it cannot be opened. Records below `lowest`
  // are dropped.
  static std::unique_ptr<Logger> open(const std::filesystem::path& path,
                                      LogLevel lowest = LogLevel::kInfo);

  void write(LogLevel level, std::string_view target, std::string_view message, LogFields fields);

 private:
  Logger(tarnwick_platform::UniqueFd file, LogLevel lowest)
      : file_(std::move(file)), lowest_(lowest) {}

  tarnwick_platform::UniqueFd file_;
  LogLevel lowest_;
  std::mutex mutex_;
};

// Makes `logger` the process's log (nullptr: records are dropped). Call it
// before other threads log.
void install_logger(std::unique_ptr<Logger> logger);

void log(LogLevel level, std::string_view target, std::string_view message, LogFields fields = {});

inline void log_error(std::string_view target, std::string_view message, LogFields fields = {}) {
  log(LogLevel::kError, target, message, fields);
}
inline void log_warn(std::string_view target, std::string_view message, LogFields fields = {}) {
  log(LogLevel::kWarn, target, message, fields);
}
inline void log_info(std::string_view target, std::string_view message, LogFields fields = {}) {
  log(LogLevel::kInfo, target, message, fields);
}
inline void log_debug(std::string_view target, std::string_view message, LogFields fields = {}) {
  log(LogLevel::kDebug, target, message, fields);
}

}  // namespace tarnwick_agent
