#pragma once

// The enforcement loop's view of the day, answered by the agent's core.
//
// Every call takes the core's state lock for itself and releases it before
// it returns, so one tick takes that lock once for the day and its
// configuration (one timeline serves both); the clock tick takes it too.

#include "core/rules/rules.h"
#include "desktop/agent/core_service.h"
#include "desktop/agent/enforce.h"
#include "platform/clock.h"

namespace tarnwick_agent {

// The day's state in the loop's terms: the focus session's apps and sites
// are kept, every other detail of the status is dropped; the essential
// apps are left to the caller.
DayView day_view(const tarnwick_core::DayState& state);

class CoreDaySource final : public DaySource {
 public:
  // `service` and `clock` must outlive the source.
  CoreDaySource(CoreService& service, const tarnwick_platform::Clock& clock)
      : service_(service), clock_(clock) {}

  Tick clock_tick() override;
  std::optional<DayView> day(const Tick& time) override;
  // Failures of both are not the loop's concern: the event is just missing,
  // and a failure to store it is logged.
  void record_heartbeat(int64_t now_ms) override;
  void record_clock_changed(int64_t now_ms) override;

 private:
  CoreService& service_;
  const tarnwick_platform::Clock& clock_;
};

}  // namespace tarnwick_agent
