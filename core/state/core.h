// The agent's one core object: the key store, and behind one lock the core
// state (the open encrypted store, the in-memory event log, the device keys
// and the in-memory settings the commands read and change).
//
// open_core builds it once at service start; the service then shares the
// handle with every thread for the life of the process. Every operation
// that reads or changes the state holds the state lock (CoreStateLock) for
// its duration; a failed operation leaves the core usable, since no
// exception crosses the lock and the lock is released by its destructor.
#ifndef TARNWICK_CORE_STATE_CORE_H_
#define TARNWICK_CORE_STATE_CORE_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/rules/clock.h"
#include "core/base/error.h"
#include "core/log/event_log.h"
#include "core/log/key_store.h"
#include "core/state/peer_net.h"
#include "core/log/secret_store.h"
#include "core/log/store.h"

namespace tarnwick_core {

// A trusted time and the monotonic instant it was read at.
struct TrustedReading {
  int64_t unix_ms = 0;
  std::chrono::steady_clock::time_point at;
};

struct CoreState {
  CoreState(Store opened_store, EventLog opened_log, DeviceKeys device_keys)
      : store(std::move(opened_store)), log(std::move(opened_log)), keys(std::move(device_keys)) {}

  Store store;
  EventLog log;
  DeviceKeys keys;
  std::optional<TimeAnchor> time_anchor;  // unset until a sync round anchors the clock
  // The last trusted time read through trusted_now_ms; unset until then.
  std::optional<TrustedReading> last_trusted_reading;
  std::optional<int64_t> local_auth_at;  // the last local authorization, in memory only
  bool clock_skewed = false;  // the last sync round found the wall clock off by over 5 minutes
  PeerState peer;             // what the peer network keeps between rounds
};

class Core;

// Holds the state lock while it lives and gives access to the state.
class CoreStateLock {
 public:
  explicit CoreStateLock(Core& core);

  CoreState& operator*() { return state_; }
  CoreState* operator->() { return &state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  CoreState& state_;
};

class Core {
 public:
  Core(KeyStore keys, CoreState state) : key_store_(std::move(keys)), state_(std::move(state)) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Safe from any thread without the state lock.
  const KeyStore& key_store() const { return key_store_; }
  CoreStateLock lock() { return CoreStateLock(*this); }
  // The peer endpoint's slot: its lock is taken before the state lock, never
  // while the state lock is held.
  PeerNetSlot& peer_net_slot() { return peer_net_slot_; }
  // Serialises local authorization attempts from the lockout check through
  // the verification to the recording of the attempt, so that attempts in
  // flight together cannot all pass the check. Taken before the state lock,
  // never while it is held, so the slow verification runs outside the state
  // lock.
  std::mutex& auth_attempt_mutex() { return auth_attempt_mutex_; }

 private:
  friend class CoreStateLock;

  // Members are destroyed in the reverse of this order: the state (and its
  // store) first, then the peer endpoint, whose connection tasks then find
  // the core gone, then the key store.
  KeyStore key_store_;
  PeerNetSlot peer_net_slot_;
  std::mutex auth_attempt_mutex_;
  std::mutex state_mutex_;
  CoreState state_;
};

// Opens the store at `database_path` with the database key of `secrets`
// (creating the key, the database and the device keys on a first start),
// and replays every stored event into the log. Any stored event that does
// not read or is refused fails the opening with that error.
CoreResult<std::shared_ptr<Core>> open_core(const std::filesystem::path& database_path,
                                            std::shared_ptr<SecretStore> secrets);

// The trusted current time for a wall-clock and a monotonic tick reading
// (both ms), recorded as the last trusted reading. Takes the state lock: the
// caller must not hold it.
int64_t trusted_now_ms(Core& core, int64_t wall_ms, int64_t tick_ms);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_STATE_CORE_H_
