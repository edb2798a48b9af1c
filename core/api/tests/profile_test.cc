/*
 * Checks what erasing a profile changes, what it leaves alone and who may do it, mostly by sending
 * the erase command and then reading the core's state and stores. The fixture replaces the starter
 * of the peer network with one that records the secret and port of each start, so a test can tell
 * whether the endpoint was restarted and under which key. Other tests reopen the database with the
 * same secret store, to separate what was saved from what was only in memory. Roles and
 * authorization are set up by applying signed events or by writing to the state directly.
 */
#include "core/api/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/authorization.h"
#include "core/log/key_store.h"
#include "core/state/append.h"
#include "core/tests/api_support.h"

namespace tarnwick_core {
namespace {

using testing::ApiTest;
using testing::denied_reply;
using testing::kConfigJson;
using testing::kHour;
using testing::kMinute;
using testing::kMonday;
using testing::kOk;
using testing::TestDevice;

constexpr std::string_view kErase = R"({"cmd":"erase_all"})";
constexpr int64_t kNineAm = kMonday + 9 * kHour;
constexpr uint16_t kPort = 47800;

class FakePeerNet : public PeerNet {
 public:
  explicit FakePeerNet(uint16_t port) : port_(port) {}
  bool listening() const override { return true; }
  std::vector<BoundAddress> bound_addresses() const override {
    return {{false, "::", port_}, {true, "0.0.0.0", port_}};
  }

 private:
  uint16_t port_;
};

class ProfileTest : public ApiTest {
 protected:
  ProfileTest() { use_fake_peer_net(); }

  // The starter is held by the core object, so a test that replaces core_ has to call this again
  // to get the fake on the new one.
  void use_fake_peer_net() {
    core_->peer_net_slot().set_starter(
        [this](const SecretKey32& secret,
               std::optional<uint16_t> port) -> CoreResult<std::shared_ptr<PeerNet>> {
          // Recorded before the failure check, so a start that fails is counted too. port must
          // hold a value here; with kPort the entry ends in ":47800".
          starts_.push_back(crypto::hex_encode(secret.span()) + ":" + std::to_string(*port));
          if (fail_starts_)
            return fail(CoreError::network("address in use"));
          return std::make_shared<FakePeerNet>(*port);
        });
  }

  // Uses the same hex encoding as the recorded starts, so the two can be compared as text.
  std::string net_secret_hex() {
    return crypto::hex_encode(core_->lock()->keys.net_secret().span());
  }
  std::string device_id() { return core_->lock()->keys.device_id(); }

  // This device made a member with `role` of a profile that another device
  // (a guardian, or an owner for a trusted contact) created.
  void join_as(Role role, std::vector<EventKind> more = {}) {
    TestDevice creator(3);
    const Role creator_role = role == Role::kTrustedContact ? Role::kOwner : Role::kGuardian;
    auto state = core_->lock();
    // The log is rooted in the other device, and this is set before the first of its events is
    // applied.
    state->log.genesis_author = creator.id();
    const int64_t at = kMonday + 8 * kHour;
    // The list order becomes the log order: first both memberships, then the configuration, then
    // the extra events of the caller, which may depend on the first two.
    more.insert(
        more.begin(),
        {testing::members_changed({creator.member(creator_role), own_member(*state, "PC", role)}),
         EventKind{EventKind::ConfigChanged{*json::read_text<Config>(kConfigJson), at}}});
    // A failed assertion leaves only this helper; the calling test would go on with a partly built
    // log.
    for (EventKind& kind : more)
      ASSERT_TRUE(apply_event(state->log, creator.sign_next(at, std::move(kind))));
  }

  std::vector<std::string> starts_;
  bool fail_starts_ = false;
};

TEST_F(ProfileTest, TheTimeSourceMarkOnceSetNeedsNoRoom) {
  {
    // Refuses inserts until the end of this block, so the call after it can store the mark.
    testing::RefusedInserts full(core_->lock()->store, "meta");
    EXPECT_EQ(set_time_source(*core_).error(), CoreError::storage("database or disk is full"));
  }
  ASSERT_TRUE(set_time_source(*core_));
  // Every start sets it again, also on a full disk.
  testing::RefusedInserts full(core_->lock()->store, "meta");
  // Inserts are refused just as in the first block, yet this succeeds because the mark is already
  // stored.
  EXPECT_TRUE(set_time_source(*core_));
  EXPECT_TRUE(time_source_enabled(*core_->lock()));
}

TEST_F(ProfileTest, EraseGivesANewIdentityAndAnEmptyStoreUnderANewKey) {
  create_profile();
  ASSERT_TRUE(set_time_source(*core_));
  const std::string old_id = device_id();
  const std::string old_node = core_->lock()->keys.node_id();
  // Reads through the same secret store and database path as the core, so it sees the entries the
  // core itself writes.
  const KeyStore keys(secrets_, dir_.file("core.db"));
  const auto old_key = keys.get(kDbKeyEntry).value().value();

  EXPECT_EQ(call(kErase), kOk);
  EXPECT_EQ(call(R"({"cmd":"members"})"), R"({"type":"members","members":[]})");
  EXPECT_NE(call(R"({"cmd":"status"})").find(R"("core":null)"), std::string::npos);
  EXPECT_NE(device_id(), old_id);
  EXPECT_NE(core_->lock()->keys.node_id(), old_node);
  EXPECT_FALSE(time_source_enabled(*core_->lock()));
  EXPECT_TRUE(starts_.empty());  // nothing listened before

  // Taken before reopening: finding the same id afterwards shows that the new identity was saved
  // and not just held in memory.
  const std::string new_id = device_id();
  core_ = reopen();
  ASSERT_TRUE(core_);
  EXPECT_EQ(device_id(), new_id);
  EXPECT_TRUE(core_->lock()->log.accepted.empty());
  EXPECT_FALSE(core_->lock()->store.meta_get("genesis_author").value().has_value());
  EXPECT_NE(keys.get(kDbKeyEntry).value().value(), old_key);
  EXPECT_FALSE(keys.get(kDbKeyNextEntry).value());
  // The key saved before the erase must no longer open the file. The fixed-size span reads 32
  // bytes, so the stored key has to be that long.
  auto old_store = Store::open(dir_.file("core.db").string(),
                               SecretKey32(std::span<const uint8_t, 32>(old_key.data(), 32)));
  ASSERT_FALSE(old_store);
  EXPECT_EQ(old_store.error().text(), "wrong key or damaged database");

  // The reopened core is a new object and needs the fake starter again. Creating a profile then
  // shows that an erased device can be set up anew.
  use_fake_peer_net();
  create_profile();
}

// A finished erase used to leave "db_key_next" behind: once "db_key" was
// lost, the next start took it for an erase stopped after its re-key and
// replaced the profile's device keys.
TEST_F(ProfileTest, LosingTheDatabaseKeyAfterAnEraseLeavesTheDeviceKeysAlone) {
  EXPECT_EQ(call(kErase), kOk);
  create_profile();
  const auto signing_key = secrets_->get("device_ed25519").value().value();
  // The core is closed before the key is removed, so the open below has only the stored state to
  // work from.
  core_.reset();
  ASSERT_TRUE(secrets_->remove("db_key"));

  auto opened = open_core(dir_.file("core.db"), secrets_);
  ASSERT_FALSE(opened);
  // The open has to fail with this cause. Starting over with fresh keys would lose the identity of
  // a profile that still exists on disk.
  EXPECT_NE(opened.error().message().find("db_key is missing"), std::string::npos)
      << opened.error().message();
  EXPECT_EQ(secrets_->get("device_ed25519").value().value(), signing_key);
  // The refused open must not have written a replacement key either.
  EXPECT_FALSE(secrets_->get("db_key").value());
}

TEST_F(ProfileTest, EraseRestartsTheListeningEndpointWithTheNewKey) {
  ASSERT_TRUE(peer_net_start(*core_, kPort));
  EXPECT_EQ(listening_port(*core_), kPort);
  EXPECT_EQ(call(kErase), kOk);
  // The first entry comes from the explicit start, the second from the erase.
  ASSERT_EQ(starts_.size(), 2u);
  // The secret is read after the erase, so this compares the restart with the new key, on the old
  // port.
  EXPECT_EQ(starts_[1], net_secret_hex() + ":47800");
  EXPECT_NE(starts_[0], starts_[1]);
  EXPECT_EQ(listening_port(*core_), kPort);
}

TEST_F(ProfileTest, EraseWhoseEndpointCannotStartStillErases) {
  create_profile();
  ASSERT_TRUE(peer_net_start(*core_, kPort));
  // Set only after the first start has succeeded, so it is the restart within the erase that
  // fails.
  fail_starts_ = true;
  // The reply reports the network failure although the profile is gone, as the next checks show.
  // An error from this command therefore does not mean that nothing was erased.
  EXPECT_EQ(
      call(kErase),
      R"({"type":"error","code":"error.network","message":"network: address in use","cooldown_minutes":0})");
  EXPECT_TRUE(core_->lock()->log.members.empty());
  EXPECT_EQ(listening_port(*core_), std::nullopt);
}

TEST_F(ProfileTest, RefusedEraseKeepsListeningOnThePort) {
  // Inserting at size() - 1 puts the text just before the closing brace of the configuration, so
  // its leading comma adds one more field to the object.
  create_profile(
      kMonday + 8 * kHour,
      std::string(kConfigJson)
          .insert(kConfigJson.size() - 1, R"(,"auth":{"local":[],"contact_required":true})"));
  ASSERT_TRUE(peer_net_start(*core_, kPort));
  const std::string id = device_id();
  EXPECT_EQ(call(kErase), denied_reply("needs_contact"));
  EXPECT_EQ(device_id(), id);
  // The endpoint was never torn down: no connection in progress was lost.
  EXPECT_EQ(starts_.size(), 1u);
  EXPECT_EQ(listening_port(*core_), kPort);
}

TEST_F(ProfileTest, OwnerNeedsALocalAuthorizationOnceAPinIsSet) {
  create_profile(
      kMonday + 8 * kHour,
      std::string(kConfigJson)
          .insert(kConfigJson.size() - 1, R"(,"auth":{"local":["pin"],"contact_required":false})"));
  EXPECT_EQ(call(kErase, kNineAm), kOk);  // the PIN is configured but not set
  // The erase above succeeded and took the profile with it, so the same one is created again.
  create_profile(kNineAm, std::string(kConfigJson)
                              .insert(kConfigJson.size() - 1,
                                      R"(,"auth":{"local":["pin"],"contact_required":false})"));
  {
    // The block gives up the state before the next call() needs it.
    auto state = core_->lock();
    // The event alone makes the PIN count as set; this test never checks a PIN against the hash
    // text.
    ASSERT_TRUE(append_own_event(
        *state, kNineAm,
        {EventKind::SecretSet{AuthFactor::kPin, SecretHolder::kOwner, "$argon2id$x"}}));
  }
  EXPECT_EQ(call(kErase, kNineAm + kMinute), denied_reply("auth_required"));
  // Writes the authorization time directly. It lies one minute before the erase, recent enough to
  // let through the call that was refused a line earlier.
  core_->lock()->local_auth_at = kNineAm;
  EXPECT_EQ(call(kErase, kNineAm + kMinute), kOk);
}

struct RoleCase {
  Role role;
  std::string reply;
};

// Runs on the profile fixture so that each case can join a profile created by another device.
class EraseByRoleTest : public ProfileTest, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(EraseByRoleTest, RoleDecides) {
  // A PIN set and no authorization: only an owner would need one.
  join_as(GetParam().role,
          {EventKind{EventKind::SecretSet{AuthFactor::kPin, SecretHolder::kOwner, "$argon2id$x"}}});
  EXPECT_EQ(call(kErase, kNineAm), GetParam().reply);
}

// The minor is refused for its role alone, while the guardian and the trusted contact may erase
// without an authorization even though a PIN is set.
INSTANTIATE_TEST_SUITE_P(Roles, EraseByRoleTest,
                         ::testing::Values(RoleCase{Role::kMinor, denied_reply("guardian_only")},
                                           RoleCase{Role::kGuardian, std::string(kOk)},
                                           RoleCase{Role::kTrustedContact, std::string(kOk)}));

// Fails writes of "db_key" while told to, as a crash before that write would
// leave the key store.
class FlakySecretStore : public SecretStore {
 public:
  CoreResult<std::optional<SecretBytes>> get(std::string_view name) override {
    return inner_.get(name);
  }
  CoreResult<void> put(std::string_view name, crypto::ByteView value) override {
    // Only this name is refused. The entry for the next key can still be written, and "db_key"
    // keeps its previous value.
    if (fail_db_key_ && name == kDbKeyEntry)
      return fail(CoreError::secret("disk full"));
    return inner_.put(name, value);
  }
  CoreResult<void> remove(std::string_view name) override { return inner_.remove(name); }
  void fail_db_key(bool fail) { fail_db_key_ = fail; }

 private:
  MemorySecretStore inner_;
  bool fail_db_key_ = false;
};

TEST_F(ProfileTest, EraseStoppedAfterTheRekeyIsFinishedAtTheNextOpen) {
  testing::TempDir dir;
  auto flaky = std::make_shared<FlakySecretStore>();
  core_ = open_core(dir.file("core.db"), flaky).value();
  create_profile();
  const std::string old_id = device_id();

  flaky->fail_db_key(true);
  EXPECT_EQ(
      call(kErase),
      R"({"type":"error","code":"error.secret","message":"system keystore: disk full","cooldown_minutes":0})");
  // Writes must work again before the reopen, which has to store the key that was refused here.
  flaky->fail_db_key(false);
  const std::string next_id = device_id();
  EXPECT_EQ(next_id, old_id);  // the state is replaced only after the last step

  core_.reset();
  // This open finishes the erase: the identity changes and the log is empty, without a second
  // erase command.
  core_ = open_core(dir.file("core.db"), flaky).value();
  EXPECT_NE(device_id(), old_id);
  EXPECT_TRUE(core_->lock()->log.accepted.empty());
  const KeyStore keys(flaky, dir.file("core.db"));
  EXPECT_FALSE(keys.get(kDbKeyNextEntry).value());
  create_profile();
}

}  // namespace
}  // namespace tarnwick_core
