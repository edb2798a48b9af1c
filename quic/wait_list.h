#ifndef TARNWICK_QUIC_WAIT_LIST_H_
#define TARNWICK_QUIC_WAIT_LIST_H_

#include <asio.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnwick_quic::detail {

// Coroutines parked until the state guarded by one mutex changes. A waiter
// checks its condition under the mutex when it parks and again after every
// wake-up, so a change between the check and the parking is never missed.
// Completions are always posted, never run under the mutex; a waiter can be
// cancelled through its coroutine's cancellation slot.
class WaitList {
 public:
  // Wakes every parked waiter. Call with the mutex held.
  void wake_all() {
    auto entries = std::move(entries_);
    entries_.clear();
    for (auto& entry : entries)
      entry->finish(false);
  }

  // Suspends until `ready()` holds (checked under `mu`). Returns false when
  // the wait was cancelled. The caller keeps `mu` and this list alive.
  template <class Ready>
  asio::awaitable<bool> until(std::mutex& mu, Ready ready) {
    auto outcome = std::make_shared<Outcome>();
    for (;;) {
      *outcome = Outcome();
      co_await park_once(mu, ready, outcome);
      if (outcome->satisfied)
        co_return true;
      if (outcome->cancelled)
        co_return false;
      std::lock_guard lock(mu);
      if (ready())
        co_return true;
    }
  }

 private:
  struct Outcome {
    bool satisfied = false;  // the condition held when the waiter parked
    bool cancelled = false;
  };

  struct Entry {
    std::function<void()> complete;
    std::shared_ptr<Outcome> outcome;
    bool done = false;
    void finish(bool cancelled) {
      if (done)
        return;
      done = true;
      outcome->cancelled = cancelled;
      complete();
    }
  };

  template <class Ready>
  asio::awaitable<void> park_once(std::mutex& mu, Ready& ready, std::shared_ptr<Outcome> outcome) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &mu, &ready, outcome](auto handler) {
          park(mu, ready, outcome, std::move(handler));
        },
        asio::use_awaitable);
  }

  // Checks `ready` once more under the mutex and parks the handler unless it
  // holds.
  template <class Ready, class Handler>
  void park(std::mutex& mu, Ready& ready, std::shared_ptr<Outcome> outcome, Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto entry = std::make_shared<Entry>();
    entry->outcome = std::move(outcome);
    entry->complete = [shared, executor] {
      asio::post(executor, [shared] {
        asio::get_associated_cancellation_slot(*shared).clear();
        std::move (*shared)();
      });
    };
    std::lock_guard lock(mu);
    if (ready()) {
      entry->outcome->satisfied = true;
      entry->finish(false);
      return;
    }
    entries_.push_back(entry);
    auto slot = asio::get_associated_cancellation_slot(*shared);
    if (slot.is_connected()) {
      slot.assign([this, &mu, weak = std::weak_ptr<Entry>(entry)](asio::cancellation_type) {
        std::lock_guard cancel_lock(mu);
        auto cancelled = weak.lock();
        if (!cancelled || cancelled->done)
          return;
        std::erase(entries_, cancelled);
        cancelled->finish(true);
      });
    }
  }

  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace tarnwick_quic::detail

#endif  // TARNWICK_QUIC_WAIT_LIST_H_
