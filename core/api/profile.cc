#include "core/api/profile.h"

#include <utility>

#include "core/base/text.h"
#include "core/crypto/crypto.h"
#include "core/log/authorization.h"
#include "core/rules/timeline.h"
#include "core/secrets/local_auth.h"
#include "core/state/append.h"

namespace tarnwick_core {
namespace {

// Whether this device may erase itself: refusals by role and, for an owner,
// by the configuration in force.
CoreResult<void> check_may_erase(const CoreState& state, int64_t now_ms, int32_t offset_minutes) {
  const Member* self = find_member(state.log.members, state.keys.device_id());
  if (!self)
    return {};
  if (self->role == Role::kMinor)
    return fail(denied(DeniedReason::kGuardianOnly));
  if (self->role != Role::kOwner)
    return {};
  const auto& inputs = events_in_order(state.log);
  const auto timeline =
      build_config_timeline(inputs, is_family_profile(state.log.members), offset_minutes);
  const Config* in_force = config_in_force(timeline, now_ms);
  if (!in_force)
    return {};
  if (!local_auth_valid(state.local_auth_at, in_force->auth.local, inputs, now_ms))
    return fail(denied(DeniedReason::kAuthRequired));
  if (in_force->auth.contact_required)
    return fail(denied(DeniedReason::kNeedsContact));
  return {};
}

// Empties and re-keys the store, makes a new device identity, and replaces
// the state by a fresh one on the reopened store. "db_key_next" is written
// first and deleted last, so that opening the core settles an erase stopped
// at any point: finished, or the old state kept whole.
CoreResult<void> erase_state(const KeyStore& key_store, CoreState& state) {
  const auto path = state.store.database_path();
  if (!path)
    return fail(CoreError::storage("no database path"));
  const SecretKey32 key = crypto::random_secret32();
  if (auto written = key_store.put(kDbKeyNextEntry, key.span()); !written)
    return written;
  if (auto erased = state.store.erase_and_rekey(key); !erased)
    return erased;
  auto device_keys = finish_erase_keys(key_store, key);
  if (!device_keys)
    return fail(device_keys.error());
  auto store = Store::open(*path, key);
  if (!store)
    return fail(store.error());
  state = CoreState(std::move(*store), EventLog{}, std::move(*device_keys));
  return {};
}

}  // namespace

Member own_member(CoreState& state, std::string label, Role role) {
  return Member{state.keys.device_id(), state.keys.age_recipient(), std::move(label), role,
                state.keys.node_id(),   time_source_enabled(state)};
}

CoreResult<void> set_time_source(Core& core) {
  auto state = core.lock();
  // Every start sets the mark; once it is there, a start on a full disk
  // must not need room to write it again.
  if (time_source_enabled(*state))
    return {};
  return state->store.meta_set(kTimeSourceKey, "1");
}

CoreResult<void> create_profile(Core& core, int64_t now_ms, std::string label, Config config,
                                Role role) {
  if (count_characters(label) > kMaxDeviceLabelLength)
    return fail(CoreError::protocol("device name too long"));
  auto state = core.lock();
  if (!state->log.members.empty())
    return fail(CoreError::protocol("the profile already exists"));
  Member self = own_member(*state, std::move(label), role);
  if (auto written = state->store.meta_set(kGenesisAuthorKey, self.device_id); !written)
    return written;
  state->log.genesis_author = self.device_id;

  if (auto appended =
          append_own_event(*state, now_ms, {EventKind::MembersChanged{{std::move(self)}}});
      !appended)
    return appended;
  const SecretKey32 discovery_key = crypto::random_secret32();
  if (auto appended = append_own_event(
          *state, now_ms, {EventKind::DiscoveryKey{crypto::hex_encode(discovery_key.span())}});
      !appended)
    return appended;
  return append_own_event(*state, now_ms, {EventKind::ConfigChanged{std::move(config), now_ms}});
}

CoreResult<void> erase_all(const std::shared_ptr<Core>& core, int64_t now_ms,
                           int32_t offset_minutes) {
  // One hold of the slot for the whole erase: no pairing offer can start an
  // endpoint between the look at the slot and its emptying, and a refused
  // erase leaves the endpoint as it was.
  PeerNetSlot::Hold slot = core->peer_net_slot().hold();
  PeerNetSlot::Taken taken;
  CoreResult<void> erased = [&]() -> CoreResult<void> {
    auto state = core->lock();
    if (auto allowed = check_may_erase(*state, now_ms, offset_minutes); !allowed)
      return allowed;
    taken = slot.take();
    return erase_state(core->key_store(), *state);
  }();
  taken.net.reset();

  if (!taken.listening_port)
    return erased;
  auto restarted = slot.start_listening(*taken.listening_port,
                                        [&core] { return core->lock()->keys.net_secret(); });
  // After a failure the device listens again as before; that outcome is
  // reported over any trouble restarting.
  if (!erased)
    return erased;
  return restarted;
}

std::optional<uint16_t> listening_port(Core& core) {
  return core.peer_net_slot().listening_port();
}

CoreResult<void> peer_net_start(Core& core, uint16_t port) {
  return core.peer_net_slot().start_listening(port,
                                              [&core] { return core.lock()->keys.net_secret(); });
}

}  // namespace tarnwick_core
