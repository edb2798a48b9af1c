/*
 * Opens the core and gives locked access to its state. Opening goes in a fixed order: the keyed
 * store, the device keys, then the log replayed from stored events; the first failure ends it.
 * Events found missing from the device's own log do not stop the opening but are attached to the
 * core as problems.
 */
#include "core/state/core.h"

#include "core/state/replay.h"

namespace tarnwick_core {
namespace {

// A damaged write-ahead log loses its tail without an error; the mark kept
// outside it shows what was acknowledged.
std::vector<std::string> lost_own_events(const Store& store, const EventLog& log,
                                         const std::string& device_id) {
  const auto mark = store.acknowledged_mark();
  if (!mark || mark->author != device_id)
    return {};
  const auto head = log.heads.find(device_id);
  const uint64_t held = head == log.heads.end() ? 0 : head->second.seq;
  // Being ahead of the mark is normal, since an append stores its event before marking it. Holding
  // 7 with a mark of 9 is a loss.
  if (held >= mark->seq)
    return {};
  return {"the store " + store.database_path().value_or("") + " holds this device's events up to " +
          std::to_string(held) + " of the " + std::to_string(mark->seq) +
          " it acknowledged: its write-ahead log lost events"};
}

}  // namespace

CoreStateLock::CoreStateLock(Core& core) : lock_(core.state_mutex_), state_(core.state_) {}

CoreResult<std::shared_ptr<Core>> open_core(const std::filesystem::path& database_path,
                                            std::shared_ptr<SecretStore> secrets) {
  KeyStore keys(std::move(secrets), database_path);
  auto opened = open_keyed_store(keys, database_path.string());
  if (!opened)
    return fail(opened.error());

  std::optional<DeviceKeys> device_keys = std::move(opened->new_device_keys);
  if (!device_keys) {
    auto holds_profile = opened->store.holds_profile();
    if (!holds_profile)
      return fail(holds_profile.error());
    // A store that holds a profile must not get fresh keys: the device would take a new id, while
    // its earlier events stand under the old one.
    auto loaded = load_or_create_device_keys(
        keys, *holds_profile ? MissingDeviceKeys::kRefuse : MissingDeviceKeys::kCreate);
    if (!loaded)
      return fail(loaded.error());
    device_keys = std::move(*loaded);
  }

  auto genesis_author = opened->store.meta_get("genesis_author");
  if (!genesis_author)
    return fail(genesis_author.error());
  auto log = replay_stored_events(opened->store, std::move(*genesis_author));
  if (!log)
    return fail(log.error());

  // Must come before the store, log and keys are moved into the core below.
  auto problems = lost_own_events(opened->store, *log, device_keys->device_id());
  auto core = std::make_shared<Core>(
      std::move(keys),
      CoreState(std::move(opened->store), std::move(*log), std::move(*device_keys)));
  core->set_opening_problems(std::move(problems));
  return core;
}

CoreResult<void> checkpoint_store(Core& core) {
  // The temporary lock lives until the end of the full expression, so the state stays locked
  // throughout the checkpoint.
  return core.lock()->store.checkpoint();
}

int64_t trusted_now_ms(Core& core, int64_t wall_ms, int64_t tick_ms) {
  auto state = core.lock();
  const int64_t now = trusted_time(state->time_anchor, wall_ms, tick_ms);
  // Pairs the reading with the steady clock, which changes to the wall clock do not move.
  state->last_trusted_reading = TrustedReading{now, std::chrono::steady_clock::now()};
  return now;
}

}  // namespace tarnwick_core
