/*
 * Translates the core's day state into the enforcement loop's terms and hands the loop's events
 * back to the core. The loop takes a time from `clock_tick` and passes it to `day`, where one call
 * to the core yields both the state and the configuration for that time.
 */
#include "desktop/agent/day_source.h"

#include <variant>

#include "core/api/day_commands.h"
#include "core/state/append.h"

namespace tarnwick_agent {

namespace {

using tarnwick_core::DayState;

// There is one overload for each kind of day; `day_view` picks among them by type, so a state
// without an overload fails to compile instead of getting a default.
DayKind kind_of(const DayState::Sleep&) {
  return DayKind::sleep;
}
DayKind kind_of(const DayState::Locked&) {
  return DayKind::locked;
}
DayKind kind_of(const DayState::Pass&) {
  return DayKind::pass;
}
DayKind kind_of(const DayState::Focus&) {
  return DayKind::focus;
}
DayKind kind_of(const DayState::Free&) {
  return DayKind::free;
}
DayKind kind_of(const DayState::Emergency&) {
  return DayKind::emergency;
}

}  // namespace

DayView day_view(const DayState& state) {
  DayView view;
  view.kind = std::visit([](const auto& value) { return kind_of(value); }, state.value);
  if (const auto* focus = std::get_if<DayState::Focus>(&state.value)) {
    view.apps = focus->apps;
    view.sites = focus->sites;
  }
  return view;
}

Tick CoreDaySource::clock_tick() {
  return tarnwick_agent::clock_tick(service_, clock_);
}

std::optional<DayView> CoreDaySource::day(const Tick& time) {
  auto rules =
      tarnwick_core::handle_day_rules(service_.core(), time.now_ms, time.utc_offset_minutes);
  if (!rules.status) {
    return std::nullopt;
  }
  DayView view = day_view(rules.status->state);
  // Without a configuration the list stays unset, which is not the same as empty: the loop then
  // closes nothing.
  if (rules.config) {
    view.essential_apps = std::move(rules.config->essential_apps);
  }
  return view;
}

void CoreDaySource::record_heartbeat(int64_t now_ms) {
  service_.log_unstored("heartbeat", tarnwick_core::record_heartbeat(service_.core(), now_ms));
}

void CoreDaySource::record_clock_changed(int64_t now_ms) {
  using tarnwick_core::EventKind;
  auto appended = tarnwick_core::append_own_event(
      *service_.core().lock(), now_ms,
      EventKind{EventKind::Tamper{tarnwick_core::TamperKind::kClockChanged}});
  service_.log_unstored("tamper", appended);
}

}  // namespace tarnwick_agent
