#pragma once

// The heartbeat file `alive` and the downtime it reveals.
//
// While the agent runs, its enforcement loop writes the wall-clock time into
// `alive` on every tick. At the next start the service reads it once, before
// any worker thread runs: a gap of more than five minutes that began after
// the machine last booted means the machine ran without the agent, which the
// service records as a tamper event through the core.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace tarnwick_agent {

// A gap up to and including this is a restart, not downtime.
inline constexpr int64_t kDowntimeThresholdMs = 300000;

// The heartbeat that `alive` holds: its text without surrounding white space
// read as an optionally signed decimal 64-bit number; 0 for anything else.
int64_t parse_heartbeat(std::string_view text);

// The content `alive` is given for a wall-clock reading: decimal digits, no
// sign and no line end; "0" for a time before 1970.
std::string heartbeat_text(int64_t wall_ms);

// The `alive` file as the enforcement loop keeps it: opened once and
// rewritten in place at each tick, one write where creating, writing and
// renaming a file three times a second cost four calls and a journal entry.
// The whole content is replaced each time; the file is opened afresh when
// it was removed or replaced, so it is created when missing. The one
// reader, the downtime check, runs before the first write of a run, so no
// reader ever sees a write in progress. Failures are ignored.
class AliveFile {
 public:
  explicit AliveFile(std::filesystem::path path) : path_(std::move(path)) {}

  // Writes heartbeat_text(wall_ms).
  void write(int64_t wall_ms);

 private:
  bool still_linked() const;

  std::filesystem::path path_;
  tarnwick_platform::UniqueFd fd_;
  size_t length_ = 0;  // of the file's content, once written
};

// Whether the machine ran for more than kDowntimeThresholdMs without the
// agent: a heartbeat of at least 1, a gap to `now_wall_ms` above the
// threshold, and a gap shorter than the time since boot (a longer one began
// while the machine was off).
bool is_downtime(int64_t last_heartbeat_ms, int64_t now_wall_ms, int64_t uptime_ms);

// Reads `alive_file` and applies is_downtime with the clock's wall time (0
// before 1970) and tick count. A missing, unreadable or malformed file is no
// downtime.
bool downtime_since_heartbeat(const std::filesystem::path& alive_file,
                              const tarnwick_platform::Clock& clock);

}  // namespace tarnwick_agent
