#pragma once

// The enforcement loop: every 300 ms it applies the day to this machine.
//
// In the states sleep, locked and focus it closes the programs the day
// blocks, after a grace of 60 s that begins with the first enforcing tick
// and is cleared by every tick in pass, free or emergency (or without a
// profile). In every state it keeps the browsers' URL lists in line with
// focus, starts the app when it is not running, records a clock change when
// the wall clock jumps, records a heartbeat every 15 minutes and rewrites
// the `alive` file.
//
// The rules come through `DaySource`, so the loop knows nothing of the
// core's records; every other outside effect goes through an interface
// that tests replace. An `Enforcer` runs on one thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/agent/browser_policy.h"
#include "desktop/agent/downtime.h"
#include "desktop/agent/procs.h"
#include "desktop/agent/service.h"
#include "platform/clock.h"
#include "platform/processes.h"
#include "platform/session_launcher.h"

namespace tarnwick_agent {

enum class DayKind { sleep, locked, pass, focus, free, emergency };

// The day's state as the loop uses it; `apps` and `sites` are the focus
// session's own (empty in other states), `essential_apps` those of the
// configuration in force (none without one).
struct DayView {
  DayKind kind = DayKind::free;
  std::vector<std::string> apps;
  std::vector<std::string> sites;
  std::optional<std::vector<std::string>> essential_apps;
};

// What the loop asks of the rules. Each call takes the core's lock for
// itself; the loop never holds it otherwise.
class DaySource {
 public:
  virtual ~DaySource() = default;

  // The trusted now and the UTC offset (service.h's `clock_tick`).
  virtual Tick clock_tick() = 0;
  // The day at that time, with the essential apps of the same moment; none
  // while the device has no profile.
  virtual std::optional<DayView> day(const Tick& time) = 0;
  // Both record an event of this device; failures are the source's own.
  virtual void record_heartbeat(int64_t now_ms) = 0;
  virtual void record_clock_changed(int64_t now_ms) = 0;
};

// The three fields of the agent's status record that the loop writes; each
// call takes that record's lock for itself.
class StatusBoard {
 public:
  virtual ~StatusBoard() = default;

  // The grace's end, and no blocked app: the loop stands down.
  virtual void clear() = 0;
  virtual void set_grace_until(std::optional<int64_t> grace_until_ms) = 0;
  virtual void set_blocked(const std::string& app, int64_t at_ms) = 0;
};

// The loop's log records (target tarnwick_agent::enforce).
class EnforceLog {
 public:
  virtual ~EnforceLog() = default;

  virtual void info(std::string_view message) = 0;
  virtual void warn(std::string_view message, std::string_view error) = 0;
};

// The records in the agent's log (logger.h).
class AgentEnforceLog : public EnforceLog {
 public:
  void info(std::string_view message) override;
  void warn(std::string_view message, std::string_view error) override;
};

inline constexpr int64_t kGraceMs = 60'000;
inline constexpr int64_t kAppCheckMs = 5'000;
inline constexpr int64_t kHeartbeatMs = 900'000;
inline constexpr int64_t kClockJumpMs = 120'000;

// The outside parts of the loop; each must outlive the `Enforcer`.
struct EnforcerParts {
  DaySource& day;
  tarnwick_platform::Clock& clock;
  tarnwick_platform::ProcessSource& processes;
  BrowserPolicies& policies;
  tarnwick_platform::SessionLauncher& launcher;
  StatusBoard& status;
  EnforceLog& log;
};

class Enforcer {
 public:
  Enforcer(EnforcerParts parts, std::filesystem::path install_folder,
           std::filesystem::path data_folder,
           std::vector<std::string> sign_in_hosts = default_sign_in_hosts());

  // Takes the first clock readings and writes the base browser policies.
  void start();

  // One pass over the day; the loop calls it every 300 ms.
  void tick();

  // Clears the grace (`clear`) or starts and advances it; publishes its end
  // and returns the milliseconds left, 0 once 60 s have passed or cleared.
  int64_t update_grace_window(bool clear, int64_t now_ms);

 private:
  void close_blocked_processes(const std::vector<tarnwick_platform::ProcessEntry>& processes,
                               EnforcingState state, const std::vector<std::string>& allowed,
                               int64_t now_ms, int64_t grace_left_ms);
  void check_app(const std::vector<tarnwick_platform::ProcessEntry>& running);
  void check_clock_jump(int64_t now_ms);
  void write_alive();
  int64_t wall_ms() const;

  EnforcerParts parts_;
  AliveFile alive_;
  std::string own_prefix_;  // the install folder with one trailing slash
  std::filesystem::path app_program_;
  UrlLists url_lists_;
  int64_t previous_wall_ms_ = 0;
  int64_t previous_tick_ms_ = 0;
  int64_t last_heartbeat_ms_ = 0;
  int64_t last_app_check_ms_ = 0;
  std::optional<int64_t> grace_start_ms_;
};

// Runs `enforcer` until `shutdown` is found set, which is checked once
// before the first tick and then after each tick's 300 ms sleep.
void enforcement_loop(Enforcer& enforcer, const std::atomic<bool>& shutdown);

}  // namespace tarnwick_agent
