#ifndef TARNWICK_QUIC_WAIT_LIST_H_
#define TARNWICK_QUIC_WAIT_LIST_H_

#include <asio.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnwick_quic::detail {

// Coroutines parked until the state guarded by one mutex changes. A waiter
// checks its condition under the mutex when it parks and again after every
// wake-up, so a change between the check and the parking is never missed.
//
// Each waiter parks on a timer of its own, so the suspended coroutine belongs
// to the run time: it is destroyed with the run time, and cancelling the
// coroutine cancels the wait.
class WaitList {
 public:
  // Wakes every parked waiter. Call with the mutex held.
  void wake_all() {
    for (auto& weak : entries_) {
      if (auto entry = weak.lock()) {
        entry->woken = true;
        entry->timer.cancel();
      }
    }
    entries_.clear();
  }

  // Suspends until `ready()` holds (checked under `mu`). Returns false when
  // the wait was cancelled. The caller keeps `mu` and this list alive.
  template <class Ready>
  asio::awaitable<bool> until(std::mutex& mu, Ready ready) {
    auto entry = std::make_shared<Entry>(co_await asio::this_coro::executor);
    for (;;) {
      asio::error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      co_await asio::async_initiate<decltype(token), void(asio::error_code)>(
          [self = this, &mu, &ready, &entry](auto handler) {
            self->park(mu, ready, entry, std::move(handler));
          },
          token);
      std::lock_guard lock(mu);
      if (entry->satisfied)
        co_return true;
      if (!entry->woken)
        co_return false;
      if (ready())
        co_return true;
    }
  }

 private:
  struct Entry {
    explicit Entry(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool satisfied = false;  // the condition held when the waiter parked
    bool woken = false;
  };

  template <class Ready, class Handler>
  void park(std::mutex& mu, Ready& ready, const std::shared_ptr<Entry>& entry, Handler handler) {
    std::lock_guard lock(mu);
    entry->woken = false;
    entry->satisfied = ready();
    if (entry->satisfied) {
      entry->timer.expires_at(asio::steady_timer::time_point::min());
    } else {
      entry->timer.expires_at(asio::steady_timer::time_point::max());
      std::erase_if(entries_, [](const auto& weak) { return weak.expired(); });
      entries_.push_back(entry);
    }
    entry->timer.async_wait(std::move(handler));
  }

  std::vector<std::weak_ptr<Entry>> entries_;
};

}  // namespace tarnwick_quic::detail

#endif  // TARNWICK_QUIC_WAIT_LIST_H_
