/*
 * Keeps a wall-clock reading in a small file and judges from it later whether the machine ran
 * without the agent. `AliveFile` holds the file open and overwrites it from the start;
 * `downtime_since_heartbeat` reads it back and gives the parsed number with the clock's readings
 * to `is_downtime`. Text that cannot be parsed becomes 0, which counts as no heartbeat.
 */
#include "desktop/agent/downtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "platform/files.h"
#include "platform/utf8.h"

namespace tarnwick_agent {
namespace {

// The code points with Unicode's White_Space property, as UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80"};

bool strip_white_prefix(std::string_view& text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.substr(0, space.size()) == space) {
      text.remove_prefix(space.size());
      return true;
    }
  }
  return false;
}

bool strip_white_suffix(std::string_view& text) {
  for (std::string_view space : kWhiteSpace) {
    // The length is tested first, because for a shorter text the subtraction would wrap round and
    // `substr` would throw.
    if (text.size() >= space.size() && text.substr(text.size() - space.size()) == space) {
      text.remove_suffix(space.size());
      return true;
    }
  }
  return false;
}

}  // namespace

int64_t parse_heartbeat(std::string_view text) {
  if (!tarnwick_platform::valid_utf8(text)) {
    return 0;
  }
  while (strip_white_prefix(text)) {
  }
  while (strip_white_suffix(text)) {
  }
  // `from_chars` accepts a minus but no plus, so the plus is removed here. Without the second
  // test, "+-5" would then be read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return 0;
    }
  }
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The parse must use up the whole text: "12x" yields 12 but stops at the x, so it counts as 0,
  // as does a number too large for 64 bits.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return 0;
  }
  return value;
}

std::string heartbeat_text(int64_t wall_ms) {
  return std::to_string(std::max<int64_t>(wall_ms, 0));
}

bool AliveFile::still_linked() const {
  struct stat info {};
  // A removed or replaced file stays writable through the open descriptor, but its link count is 0
  // and no path leads to the writes.
  return ::fstat(fd_.get(), &info) == 0 && info.st_nlink > 0;
}

void AliveFile::write(int64_t wall_ms) {
  if (!fd_.valid() || !still_linked()) {
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // The file may hold older content of unknown length. No text is this long, so the next write
    // is sure to cut the file to size.
    length_ = SIZE_MAX;
  }
  const std::string text = heartbeat_text(wall_ms);
  // A failed open ends here too. Dropping the descriptor makes the next call open the file again.
  if (::pwrite(fd_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    fd_.reset();
    return;
  }
  // Cutting is needed only when the length changes, as when "0" follows a longer number. If it
  // fails, `length_` keeps its old value and the next write tries again.
  if (text.size() != length_ && ::ftruncate(fd_.get(), static_cast<off_t>(text.size())) == 0) {
    length_ = text.size();
  }
}

bool is_downtime(int64_t last_heartbeat_ms, int64_t now_wall_ms, int64_t uptime_ms) {
  if (last_heartbeat_ms < 1) {
    return false;
  }
  int64_t gap = now_wall_ms - last_heartbeat_ms;
  // A gap of 400000 ms counts with an uptime of 500000, but not with 350000, as the machine then
  // booted within the gap. A clock set back gives a negative gap, which fails the first test.
  return gap > kDowntimeThresholdMs && gap < uptime_ms;
}

bool downtime_since_heartbeat(const std::filesystem::path& alive_file,
                              const tarnwick_platform::Clock& clock) {
  auto text = tarnwick_platform::read_file(alive_file);
  if (!text || !*text) {
    return false;
  }
  int64_t now = std::max<int64_t>(clock.wall_ms(), 0);
  // The tick count serves as the uptime, so the clock's ticks must count from boot.
  return is_downtime(parse_heartbeat(**text), now, clock.tick_ms());
}

}  // namespace tarnwick_agent
