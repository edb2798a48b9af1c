// The diagnostic report: a short plain-text summary of this device's state
// (versions, profile and role, the day, the local-authorization settings,
// lock and clock flags, how long ago the other devices were last heard
// from), followed by the lines the caller adds about its platform.
#ifndef TARNWICK_CORE_API_REPORT_H_
#define TARNWICK_CORE_API_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/state/core.h"

namespace tarnwick_core {

// The report's lines joined with "\n", describing one moment: the state
// lock is held throughout. Reads only; cannot fail.
std::string diagnostic_report(Core& core, int64_t now_ms, int32_t offset_minutes,
                              const std::vector<std::string>& platform_lines);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_API_REPORT_H_
