#pragma once

// An in-memory `ProcessSource` for tests: a list of processes with fixed
// identities; a terminated process leaves the list and is remembered.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace tarnwick_platform {

class InMemoryProcessSource : public ProcessSource {
 public:
  // Adds a running process and returns its id; without a program file in
  // `identity`, the process is judged by its image path.
  uint32_t start(const std::string& image_path, ProcessIdentity identity);

  std::vector<ProcessEntry> snapshot() override;
  ProcessIdentity identify(const ProcessEntry& entry) override;
  void terminate(const ProcessEntry& entry) override;

  const std::vector<uint32_t>& terminated() const { return terminated_; }
  int snapshots_taken() const { return snapshots_taken_; }

 private:
  uint32_t next_pid_ = 100;
  std::map<uint32_t, std::pair<ProcessEntry, ProcessIdentity>> running_;
  std::vector<uint32_t> terminated_;
  int snapshots_taken_ = 0;
};

}  // namespace tarnwick_platform
