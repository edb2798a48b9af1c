#pragma once

// The kernel's reports of processes starting, running a new program,
// changing their user and ending (the netlink process connector), read as
// hints of which process ids to look at again, so that a process list can
// be kept up to date without reading all of /proc.
//
// The reports are only hints: the reader looks at /proc for the truth of
// each id named, and anything the socket receives that does not come from
// the kernel is dropped. Listening needs root in the system's first user and
// process namespaces; elsewhere `open` fails and the caller lists /proc in
// full instead. The kernel drops reports when the reader falls behind;
// `drain` then says so, and the caller must list /proc in full once more.
// Used from one thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "platform/unique_fd.h"

namespace tarnwick_platform {

class ProcessEvents {
 public:
  // Enough for the reports of a busy machine between two reads 300 ms apart.
  static constexpr size_t kDefaultReceiveBuffer = 4 * 1024 * 1024;

  // Subscribes and waits for the kernel's acknowledgement (at most 500 ms):
  // a listener the kernel ignores (another namespace) gets none.
  static tl::expected<std::unique_ptr<ProcessEvents>, std::string> open(
      size_t receive_buffer = kDefaultReceiveBuffer);

  ~ProcessEvents();
  ProcessEvents(const ProcessEvents&) = delete;
  ProcessEvents& operator=(const ProcessEvents&) = delete;

  struct Drained {
    std::vector<uint32_t> pids;  // ascending, each once
    bool lost = false;           // reports were dropped: list in full
  };
  // Everything reported since the last call, without waiting.
  Drained drain();

 private:
  explicit ProcessEvents(UniqueFd socket) : socket_(std::move(socket)) {}

  UniqueFd socket_;
};

}  // namespace tarnwick_platform
