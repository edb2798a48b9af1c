/*
 * Pairs an epoll instance with an eventfd registered in it, so that one thread can block on many
 * descriptors while another can end the block. Descriptors are added under the caller's keys, and
 * wait() hands those keys back, dropping the reserved key of the eventfd. An interruption is
 * permanent, since nothing here clears the flag or drains the eventfd.
 */
#include "platform/readiness.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace tarnwick_platform {
namespace {

// The most events one wait takes; further ready descriptors are left for later waits.
constexpr int kMaxEvents = 64;
// The interruption's own key; never reported.
constexpr std::uint64_t kInterruptionKey = std::numeric_limits<std::uint64_t>::max();

std::error_code last_error() {
  return {errno, std::system_category()};
}

// A negative timeout, such as a deadline already past, becomes 0, because epoll_wait would take -1
// as no limit. Large values are capped to fit an int: 3000000000 ms becomes 2147483647.
int epoll_timeout(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout)
    return -1;
  auto ms = std::max<std::int64_t>(timeout->count(), 0);
  return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
}

}  // namespace

tl::expected<std::unique_ptr<ReadinessPoller>, std::error_code> ReadinessPoller::create() {
  UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
  if (!poller.valid())
    return tl::unexpected(last_error());
  // Never read: once written it keeps every later wait from blocking.
  UniqueFd interruption(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!interruption.valid())
    return tl::unexpected(last_error());
  std::unique_ptr<ReadinessPoller> created(
      new ReadinessPoller(std::move(poller), std::move(interruption)));
  if (auto error = created->add(created->interruption_.get(), kInterruptionKey, EPOLLIN))
    return tl::unexpected(error);
  return created;
}

ReadinessPoller::ReadinessPoller(UniqueFd poller, UniqueFd interruption)
    : poller_(std::move(poller)), interruption_(std::move(interruption)) {}

std::error_code ReadinessPoller::add(int fd, std::uint64_t key, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = key;
  if (::epoll_ctl(poller_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
    return last_error();
  return {};
}

std::error_code ReadinessPoller::watch(int fd, std::uint64_t key) {
  return add(fd, key, EPOLLIN);
}

// EPOLLEXCLUSIVE: the kernel wakes one waiting poller per readiness instead
// of all of them.
std::error_code ReadinessPoller::watch_shared(int fd, std::uint64_t key) {
  return add(fd, key, EPOLLIN | EPOLLEXCLUSIVE);
}

void ReadinessPoller::forget(int fd) {
  ::epoll_ctl(poller_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

std::error_code ReadinessPoller::wait(std::optional<std::chrono::milliseconds> timeout,
                                      std::vector<std::uint64_t>& ready) {
  ready.clear();
  epoll_event events[kMaxEvents];
  int count = ::epoll_wait(poller_.get(), events, kMaxEvents, epoll_timeout(timeout));
  // A signal ends the wait early as a success with no keys, so callers must not take an empty
  // result as proof that the timeout passed.
  if (count < 0)
    return errno == EINTR ? std::error_code() : last_error();
  for (int i = 0; i < count; ++i) {
    if (events[i].data.u64 != kInterruptionKey)
      ready.push_back(events[i].data.u64);
  }
  return {};
}

void ReadinessPoller::interrupt() {
  // Set before the write, so that a thread woken by the eventfd finds interrupted() true.
  interrupted_.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  // Cannot fail short of the counter's limit, which one write a poller's
  // life does not reach.
  (void)!::write(interruption_.get(), &one, sizeof one);
}

}  // namespace tarnwick_platform
