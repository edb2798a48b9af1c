/*
 * Supplies the text of the two peer warnings and binds each to its counter. A noted event goes to
 * the CountedWarning member, which was given one of the write functions here, the clock and the
 * shared interval. The write function receives a count, the latest event and a list of names, and
 * logs them as one warning.
 */
#include "desktop/agent/refusal_log.h"

#include <string>

#include "desktop/agent/logger.h"

namespace tarnwick_agent {

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names)
    text += (text.empty() ? "" : ",") + name;
  return text;
}

void write_refusals(uint64_t count, const tarnwick_quic::Refusal& latest,
                    const std::vector<std::string>& held_by) {
  log_warn("tarnwick_agent::peer", "refused connections from the local network",
           {{"count", std::to_string(count)},
            {"last_source", latest.source},
            {"reason", latest.reason},
            {"held_by", joined(held_by)}});
}

void write_malformed_frames(uint64_t count, const tarnwick_core::MalformedFrame& latest,
                            const std::vector<std::string>& sources) {
  log_warn("tarnwick_agent::peer", "malformed frames from the local network",
           {{"count", std::to_string(count)},
            {"last_source", latest.source},
            {"protocol", latest.protocol},
            {"error", latest.error},
            {"sources", joined(sources)}});
}

}  // namespace

RefusalLog::RefusalLog(std::shared_ptr<const tarnwick_platform::Clock> clock)
    : lines_(write_refusals, std::move(clock), kPeerWarningInterval) {}

MalformedFrameLog::MalformedFrameLog(std::shared_ptr<const tarnwick_platform::Clock> clock)
    : lines_(write_malformed_frames, std::move(clock), kPeerWarningInterval) {}

}  // namespace tarnwick_agent
