/*
 * Applies the day to the machine in repeated ticks: it closes blocked programs, keeps the browser
 * lists and the app in step, and leaves signs of life. `start` must run first, since it sets the
 * readings that `tick` measures against. A tick fetches the time and the day once and hands them
 * down; the grace window decides whether programs may be closed yet, and the process list made for
 * that also serves the app check. Intervals are measured in clock ticks, while events and
 * published times carry the trusted now.
 */
#include "desktop/agent/enforce.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "desktop/agent/downtime.h"
#include "desktop/agent/ipc_server.h"
#include "desktop/agent/launcher.h"
#include "desktop/agent/logger.h"

namespace tarnwick_agent {
namespace {

constexpr auto kTickPause = std::chrono::milliseconds(300);
constexpr std::string_view kLogTarget = "tarnwick_agent::enforce";

std::optional<EnforcingState> enforcing_state(DayKind kind) {
  // With no default label, a compiler can warn about a kind that is left out; the return after the
  // switch covers values outside the enumeration.
  switch (kind) {
    case DayKind::sleep:
      return EnforcingState::sleep;
    case DayKind::locked:
      return EnforcingState::locked;
    case DayKind::focus:
      return EnforcingState::focus;
    case DayKind::pass:
    case DayKind::free:
    case DayKind::emergency:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string file_name(const std::string& path) {
  // Without a slash `rfind` gives npos, and npos + 1 wraps to 0, so the whole path is returned.
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

void AgentEnforceLog::info(std::string_view message) {
  log_info(kLogTarget, message);
}

void AgentEnforceLog::warn(std::string_view message, std::string_view error) {
  log_warn(kLogTarget, message, {{"error", std::string(error)}});
}

// `own_prefix_` ends in a slash so that a folder such as /opt/agent does not also match programs
// in /opt/agent-other.
Enforcer::Enforcer(EnforcerParts parts, std::filesystem::path install_folder,
                   std::filesystem::path data_folder, std::vector<std::string> sign_in_hosts)
    : parts_(parts),
      alive_(data_folder / "alive"),
      own_prefix_((install_folder.lexically_normal() / "").string()),
      app_program_(expected_client_path(install_folder)),
      url_lists_(parts.policies, std::move(sign_in_hosts)) {}

int64_t Enforcer::wall_ms() const {
  return std::max<int64_t>(0, parts_.clock.wall_ms());
}

void Enforcer::start() {
  previous_wall_ms_ = wall_ms();
  previous_tick_ms_ = parts_.clock.tick_ms();
  // One millisecond further back, so that the first tick, even in the same
  // millisecond, is more than the interval after them.
  last_heartbeat_ms_ = previous_tick_ms_ - kHeartbeatMs - 1;
  last_app_check_ms_ = previous_tick_ms_ - kAppCheckMs - 1;
  grace_start_ms_.reset();
  // A failure is only logged, and the loop runs without the base policies.
  if (auto applied = parts_.policies.apply_base(); !applied) {
    parts_.log.warn("could not apply the base browser policies", applied.error());
  }
}

void Enforcer::tick() {
  const Tick time = parts_.day.clock_tick();
  // Without a profile the default view applies, whose kind is free, so the tick clears the grace
  // and closes nothing.
  const DayView day = parts_.day.day(time).value_or(DayView{});

  // The processes listed for closing this tick, which the app check reuses.
  std::optional<std::vector<tarnwick_platform::ProcessEntry>> listed;
  if (const auto state = enforcing_state(day.kind)) {
    // The grace advances even when no configuration is there, so it may already be used up when
    // one arrives.
    const int64_t grace_left_ms = update_grace_window(false, time.now_ms);
    if (day.essential_apps) {
      listed = parts_.processes.snapshot();
      close_blocked_processes(*listed, *state,
                              allowed_app_ids(*state, *day.essential_apps, day.apps), time.now_ms,
                              grace_left_ms);
    }
  } else {
    update_grace_window(true, time.now_ms);
  }

  const bool focus = day.kind == DayKind::focus;
  // Outside focus no list is passed, which differs from a focus session whose site list is empty.
  if (auto failure = url_lists_.apply(focus ? std::optional(day.sites) : std::nullopt)) {
    parts_.log.warn("could not apply the browser policy", *failure);
  }

  if (parts_.clock.tick_ms() - last_app_check_ms_ > kAppCheckMs) {
    check_app(listed ? *listed : parts_.processes.snapshot());
  }
  check_clock_jump(time.now_ms);
  if (const int64_t now = parts_.clock.tick_ms(); now - last_heartbeat_ms_ > kHeartbeatMs) {
    // Set before recording, so a heartbeat that fails to be stored is not tried again until the
    // next interval.
    last_heartbeat_ms_ = now;
    parts_.day.record_heartbeat(time.now_ms);
  }
  write_alive();
}

int64_t Enforcer::update_grace_window(bool clear, int64_t now_ms) {
  if (clear) {
    grace_start_ms_.reset();
    parts_.status.clear();
    return 0;
  }
  const int64_t now = parts_.clock.tick_ms();
  if (!grace_start_ms_) {
    grace_start_ms_ = now;
  }
  // The time left is counted in ticks and added to the trusted now for display: after 20000 ms,
  // 40000 are left and the published end is `now_ms` + 40000. From 60000 ms on, no end is
  // published.
  const int64_t elapsed = now - *grace_start_ms_;
  const int64_t left = elapsed < kGraceMs ? kGraceMs - elapsed : 0;
  parts_.status.set_grace_until(left > 0 ? std::optional(now_ms + left) : std::nullopt);
  return left;
}

void Enforcer::close_blocked_processes(
    const std::vector<tarnwick_platform::ProcessEntry>& processes, EnforcingState state,
    const std::vector<std::string>& allowed, int64_t now_ms, int64_t grace_left_ms) {
  for (const auto& process : processes) {
    tarnwick_platform::ProcessIdentity identity = parts_.processes.identify(process);
    ProcessFacts facts;
    facts.app_ids = std::move(identity.app_ids);
    facts.system_program = identity.system_program;
    // Judged by the file it runs, which an unknown program has none of.
    const std::string& program = identity.program;
    facts.own_program = !program.empty() && program.starts_with(own_prefix_);
    // While the grace runs, nothing is closed, whatever the verdict.
    if (classify_process(facts, state, allowed) == Verdict::runs || grace_left_ms > 0) {
      continue;
    }
    parts_.processes.terminate(process);
    // An unknown program has no path of its own, so the listed image path supplies the name.
    parts_.status.set_blocked(file_name(program.empty() ? process.image_path : program), now_ms);
    parts_.log.info("app closed by policy");
  }
}

void Enforcer::check_app(const std::vector<tarnwick_platform::ProcessEntry>& running) {
  // Set before the attempt, so a failed launch is tried again after the interval and not on the
  // very next tick.
  last_app_check_ms_ = parts_.clock.tick_ms();
  if (auto started = start_app_unless_running(running, parts_.launcher, app_program_); !started) {
    parts_.log.warn("could not launch the UI", started.error());
  }
}

void Enforcer::check_clock_jump(int64_t now_ms) {
  const int64_t wall = wall_ms();
  const int64_t tick = parts_.clock.tick_ms();
  // If the wall clock moves 200000 ms while the ticks move 300, the drift is 199700, above the
  // limit of 120000, and is recorded. A jump backwards counts the same through the absolute value.
  const int64_t drift = (wall - previous_wall_ms_) - (tick - previous_tick_ms_);
  if (std::llabs(drift) > kClockJumpMs) {
    parts_.day.record_clock_changed(now_ms);
  }
  // Replacing both readings on each tick makes one jump count once; the next tick compares against
  // the new time.
  previous_wall_ms_ = wall;
  previous_tick_ms_ = tick;
}

void Enforcer::write_alive() {
  // This takes the plain wall clock, not the trusted now, because the downtime check compares the
  // file with the wall clock.
  alive_.write(wall_ms());
}

void enforcement_loop(Enforcer& enforcer, const std::atomic<bool>& shutdown) {
  // Runs even when `shutdown` is already set, so the base policies are attempted in any case.
  enforcer.start();
  while (!shutdown) {
    enforcer.tick();
    std::this_thread::sleep_for(kTickPause);
  }
}

}  // namespace tarnwick_agent
