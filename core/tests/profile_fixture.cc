/*
 * Builds a profile by writing events into a real core, either as this device or as a peer. SetUp
 * opens the core first; create_profile then names the genesis author and sends the member list and
 * the config through append or apply_peer. Each helper takes the core's lock for itself, so none
 * is called with the lock held.
 */
#include "core/tests/profile_fixture.h"

#include "core/state/append.h"
#include "core/log/authorization.h"
#include "core/log/event_store.h"

namespace tarnwick_core::testing {

void ProfileFixture::SetUp() {
  auto core = open_core(dir_.file("core.db"), std::make_shared<MemorySecretStore>());
  ASSERT_TRUE(core) << core.error().message();
  core_ = *core;
}

void ProfileFixture::create_profile(Role role, std::vector<Member> others, const Config& config) {
  const std::string me = my_id();
  std::vector<Member> members = {Member{me, "age1me", "This PC", role, "", false}};
  members.insert(members.end(), others.begin(), others.end());
  const EventKind config_event{EventKind::ConfigChanged{config, kProfileStart}};
  if (role == Role::kOwner || role == Role::kGuardian) {
    // This lock ends with the statement, before append takes its own.
    core_->lock()->log.genesis_author = me;
    append(kProfileStart, members_changed(members));
    append(kProfileStart, config_event);
    return;
  }
  // A minor's profile is made by its guardian, a contact's by the owner.
  members.insert(members.begin(),
                 peer(1).member(role == Role::kMinor ? Role::kGuardian : Role::kOwner));
  core_->lock()->log.genesis_author = peer(1).id();
  apply_peer(1, kProfileStart, members_changed(members));
  apply_peer(1, kProfileStart, config_event);
}

void ProfileFixture::append(int64_t now, EventKind kind) {
  auto state = core_->lock();
  const auto appended = append_own_event(*state, now, std::move(kind));
  // A failed assertion returns from this method only; create_profile still goes on to its next
  // event.
  ASSERT_TRUE(appended) << appended.error().message();
}

void ProfileFixture::apply_peer(int number, int64_t at_ms, EventKind kind) {
  auto state = core_->lock();
  // sign_next moves the peer's sequence on even if the event is refused here, so its next event
  // would then follow one that the log did not take.
  const auto applied = apply_event(state->log, peer(number).sign_next(at_ms, std::move(kind)));
  ASSERT_TRUE(applied) << applied.error().message();
}

std::string ProfileFixture::my_id() {
  return core_->lock()->keys.device_id();
}

std::vector<EventKind> ProfileFixture::stored_kinds() {
  auto events = store_load_events(core_->lock()->store);
  EXPECT_TRUE(events);
  std::vector<EventKind> kinds;
  // value_or makes a copy that lives as long as the loop, so kinds can be moved out of it.
  for (auto& event : events.value_or(std::vector<SignedEvent>{})) {
    if (event.body.author == my_id())
      kinds.push_back(std::move(event.body.kind));
  }
  return kinds;
}

}  // namespace tarnwick_core::testing
