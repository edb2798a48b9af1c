// Waiting, for one thread, until any of a set of descriptors can be read.
// Several threads serving one socket each watch it in a poller of their
// own, as shared: when it becomes readable only one of the pollers waiting
// at that moment is woken (one busy elsewhere is passed over), so the
// threads do not all wake for every datagram, and a thread held up in its
// work leaves the socket to the others.
//
//   auto poller = ReadinessPoller::create();
//   (*poller)->watch_shared(listening_fd, kListening);
//   (*poller)->watch(forward_fd, forward_fd);
//   std::vector<std::uint64_t> ready;
//   while (!(*poller)->interrupted()) {
//     (*poller)->wait(next_deadline, ready);
//     for (auto key : ready) ...  // read until the descriptor would block
//   }
//
// Readiness is level-triggered: a descriptor with data left is reported
// again at the next wait. A closed descriptor is no longer watched. Only
// interrupt() may be called from another thread.
#ifndef TARNWICK_PLATFORM_READINESS_H_
#define TARNWICK_PLATFORM_READINESS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

#include "platform/unique_fd.h"

namespace tarnwick_platform {

class ReadinessPoller {
 public:
  static tl::expected<std::unique_ptr<ReadinessPoller>, std::error_code> create();

  ReadinessPoller(const ReadinessPoller&) = delete;
  ReadinessPoller& operator=(const ReadinessPoller&) = delete;

  // Watches `fd` for reading (an error on it counts as readable); `key`
  // is what wait() reports for it.
  std::error_code watch(int fd, std::uint64_t key);
  // The same, for a descriptor that other pollers watch too.
  std::error_code watch_shared(int fd, std::uint64_t key);
  void forget(int fd);

  // Waits until a watched descriptor is readable, `timeout` has passed
  // (none: no limit) or interrupt() has been called, and puts the keys of
  // the readable descriptors into `ready` (emptied first).
  std::error_code wait(std::optional<std::chrono::milliseconds> timeout,
                       std::vector<std::uint64_t>& ready);

  // Makes every wait from now on return at once; from any thread.
  void interrupt();
  bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }

 private:
  ReadinessPoller(UniqueFd poller, UniqueFd interruption);
  std::error_code add(int fd, std::uint64_t key, std::uint32_t events);

  UniqueFd poller_;
  UniqueFd interruption_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace tarnwick_platform

#endif  // TARNWICK_PLATFORM_READINESS_H_
