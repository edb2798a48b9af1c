#include "core/state/core.h"

#include "core/log/authorization.h"
#include "core/log/event_signature.h"
#include "core/log/event_store.h"
#include "core/base/parallel.h"

namespace tarnwick_core {
namespace {

// A stored event read and checked on its own, before it is applied in order.
struct CheckedRow {
  CoreResult<SignedEvent> event = fail(CoreError::storage(""));
  std::string id;
  CoreResult<void> signature;
};

// Reading rows and verifying signatures depend on nothing but the row, and
// verification dominates the opening, so both run on all cores; only the
// authorization walks the log in insertion order.
CoreResult<EventLog> replay_events(Store& store, std::optional<std::string> genesis_author) {
  auto rows = store.load_event_json();
  if (!rows)
    return fail(rows.error());
  std::vector<CheckedRow> checked(rows->size());
  parallel_for(rows->size(), [&](size_t i) {
    CheckedRow& row = checked[i];
    row.event = read_stored_event((*rows)[i]);
    if (!row.event)
      return;
    const auto message = event_signing_message(row.event->body);
    row.id = event_id_of(message);
    row.signature = verify_event_signature(row.event->body.author, row.event->sig, message);
  });
  rows->clear();

  // The whole table must read before any event is applied.
  for (const auto& row : checked) {
    if (!row.event)
      return fail(row.event.error());
  }
  EventLog log;
  log.genesis_author = std::move(genesis_author);
  for (auto& row : checked) {
    if (log.accepted.contains(row.id))
      continue;
    if (!row.signature)
      return fail(row.signature.error());
    auto applied = apply_verified_event(log, std::move(*row.event), std::move(row.id));
    if (!applied)
      return fail(applied.error());
  }
  return log;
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
    auto loaded = load_or_create_device_keys(keys);
    if (!loaded)
      return fail(loaded.error());
    device_keys = std::move(*loaded);
  }

  auto genesis_author = opened->store.meta_get("genesis_author");
  if (!genesis_author)
    return fail(genesis_author.error());
  auto log = replay_events(opened->store, std::move(*genesis_author));
  if (!log)
    return fail(log.error());

  return std::make_shared<Core>(
      std::move(keys), CoreState(std::move(opened->store), std::move(*log), std::move(*device_keys)));
}

int64_t trusted_now_ms(Core& core, int64_t wall_ms, int64_t tick_ms) {
  auto state = core.lock();
  const int64_t now = trusted_time(state->time_anchor, wall_ms, tick_ms);
  state->last_trusted_reading = TrustedReading{now, std::chrono::steady_clock::now()};
  return now;
}

}  // namespace tarnwick_core
