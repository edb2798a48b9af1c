#include "platform/clock.h"

#include <time.h>

namespace tarnwick_platform {
namespace {

int64_t to_ms_floor(const timespec& ts) {
  // tv_nsec is never negative, so adding whole milliseconds of it rounds the
  // sum down also for times before 1970.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int64_t SystemClock::wall_ms() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return to_ms_floor(ts);
}

int64_t SystemClock::tick_ms() const {
  // CLOCK_MONOTONIC stops during suspend, which would make a resumed machine
  // look as if its wall clock had jumped.
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return to_ms_floor(ts);
}

int32_t SystemClock::utc_offset_minutes() const {
  // tzset picks up a zone changed while the agent runs.
  tzset();
  time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) == nullptr) {
    return 0;
  }
  return offset_seconds_to_minutes(local.tm_gmtoff);
}

}  // namespace tarnwick_platform
