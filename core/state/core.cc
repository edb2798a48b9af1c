#include "core/state/core.h"

#include "core/state/replay.h"

namespace tarnwick_core {

CoreStateLock::CoreStateLock(Core& core) : lock_(core.state_mutex_), state_(core.state_) {}

CoreResult<std::shared_ptr<Core>> open_core(const std::filesystem::path& database_path,
                                            std::shared_ptr<SecretStore> secrets) {
  KeyStore keys(std::move(secrets), database_path);
  auto opened = open_keyed_store(keys, database_path.string());
  if (!opened)
    return fail(opened.error());

  std::optional<DeviceKeys> device_keys = std::move(opened->new_device_keys);
  if (!device_keys) {
    auto loaded = load_or_create_device_keys(keys);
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

  return std::make_shared<Core>(
      std::move(keys),
      CoreState{std::move(opened->store), std::move(*log), std::move(*device_keys), {}, {}, false});
}

int64_t trusted_now_ms(Core& core, int64_t wall_ms, int64_t tick_ms) {
  auto state = core.lock();
  return trusted_time(state->time_anchor, wall_ms, tick_ms);
}

}  // namespace tarnwick_core
