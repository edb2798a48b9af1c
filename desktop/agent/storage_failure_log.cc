/*
 * Supplies the line format for counted storage failures: write receives the count and the newest
 * failure, so earlier failures since the last line appear only in the number.
 */
#include "desktop/agent/storage_failure_log.h"

#include "desktop/agent/logger.h"

namespace tarnwick_agent {

StorageFailureLog::StorageFailureLog(std::shared_ptr<const tarnwick_platform::Clock> clock)
    : lines_(write, std::move(clock), kStorageWarningInterval) {}

void StorageFailureLog::write(uint64_t count, const Failure& latest,
                              const std::vector<std::string>&) {
  log_error("tarnwick_agent::storage", "could not store",
            {{"what", latest.what}, {"error", latest.error}, {"failures", std::to_string(count)}});
}

}  // namespace tarnwick_agent
