#include "core/net/tests/net_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/api/profile.h"
#include "core/log/event_store.h"
#include "core/log/secret_store.h"
#include "core/net/quic_peer_net.h"
#include "core/state/append.h"
#include "core/state/device_facts.h"

namespace tarnwick_core::testing {

NetDevice::NetDevice(std::string address) : address_(std::move(address)) {
  auto opened = open_core(dir_.file("core.db"), std::make_shared<MemorySecretStore>());
  if (!opened) {
    ADD_FAILURE() << opened.error().message();
    return;
  }
  core = *opened;
  install_quic_peer_net(core, address_);
}

NetDevice::~NetDevice() {
  core.reset();
}

std::string NetDevice::id() const {
  return core->lock()->keys.device_id();
}

std::string NetDevice::node_id() const {
  return core->lock()->keys.node_id();
}

Member NetDevice::member(Role role) const {
  auto state = core->lock();
  return Member{state->keys.device_id(),
                state->keys.age_recipient(),
                "device",
                role,
                state->keys.node_id(),
                false};
}

PeerAddress NetDevice::listen() {
  auto started = peer_net_start(*core, 0);
  EXPECT_TRUE(started) << (started ? "" : started.error().message());
  return PeerAddress{address_, listening_port(*core).value_or(0)};
}

void NetDevice::append(int64_t at_ms, EventKind kind) {
  auto state = core->lock();
  auto appended = append_own_event(*state, at_ms, std::move(kind));
  ASSERT_TRUE(appended) << appended.error().message();
}

std::vector<std::string> NetDevice::stored_texts() const {
  auto state = core->lock();
  auto rows = state->store.load_event_json();
  EXPECT_TRUE(rows);
  std::vector<std::string> texts;
  for (const auto& row : rows.value_or(std::vector<crypto::Bytes>{}))
    texts.emplace_back(row.begin(), row.end());
  std::sort(texts.begin(), texts.end());
  return texts;
}

std::vector<std::string> NetDevice::notice_texts() const {
  auto state = core->lock();
  std::vector<std::string> texts;
  auto rows = state->store.select_event_json("SELECT CAST(json AS BLOB) FROM notices ORDER BY id");
  EXPECT_TRUE(rows);
  while (rows) {
    auto row = rows->next();
    if (!row || !*row)
      break;
    texts.emplace_back((*row)->begin(), (*row)->end());
  }
  return texts;
}

void make_profile(NetDevice& owner, const std::vector<NetDevice*>& others, Role role) {
  auto created = create_profile(*owner.core, kNetStart, "owner", Config{}, Role::kOwner);
  ASSERT_TRUE(created) << created.error().message();
  std::vector<Member> members{owner.member(Role::kOwner)};
  for (const NetDevice* other : others)
    members.push_back(other->member(role));
  owner.append(kNetStart, EventKind{EventKind::MembersChanged{members}});
  for (NetDevice* other : others) {
    auto state = other->core->lock();
    ASSERT_TRUE(state->store.meta_set(kGenesisAuthorKey, owner.id()));
    state->log.genesis_author = owner.id();
    state->peer.pairing_peer = owner.node_id();
  }
}

void know_address(NetDevice& from, const NetDevice& to, const PeerAddress& address) {
  const std::string node = to.node_id();
  from.core->lock()->peer.peer_addrs[node] = {address};
}

bool is_join_refusal(const CoreError& error) {
  return error == CoreError::protocol("the other device did not accept the request") ||
         error.kind() == CoreError::Kind::kNetwork;
}

}  // namespace tarnwick_core::testing
