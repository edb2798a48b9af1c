/*
 * Keeps its processes in one map from id to entry and identity, which start fills, snapshot and
 * identify read and terminate empties, so a test decides exactly what is listed.
 */
#include "platform/process_double.h"

namespace tarnwick_platform {

uint32_t InMemoryProcessSource::start(const std::string& image_path, ProcessIdentity identity) {
  const uint32_t pid = next_pid_++;
  if (identity.program.empty()) {
    identity.program = image_path;
  }
  // The id also serves as the start time: the first process gets 100 for both, and later ones
  // count up.
  running_[pid] = {ProcessEntry{pid, image_path, pid}, std::move(identity)};
  return pid;
}

std::vector<ProcessEntry> InMemoryProcessSource::snapshot() {
  ++snapshots_taken_;
  std::vector<ProcessEntry> listed;
  for (const auto& [pid, process] : running_) {
    listed.push_back(process.first);
  }
  return listed;
}

ProcessIdentity InMemoryProcessSource::identify(const ProcessEntry& entry) {
  const auto it = running_.find(entry.pid);
  return it == running_.end() ? ProcessIdentity{} : it->second.second;
}

void InMemoryProcessSource::terminate(const ProcessEntry& entry) {
  // Recorded even when the id is not running.
  terminated_.push_back(entry.pid);
  running_.erase(entry.pid);
}

}  // namespace tarnwick_platform
