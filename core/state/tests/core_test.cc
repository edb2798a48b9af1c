/*
 * Exercises opening the core on a database file with secrets kept in memory: key creation,
 * re-keying, replay, refused openings, trusted time and a full disk. The fixture holds one
 * temporary directory and, unless a test replaces it, one secret store, so a second opening finds
 * the same rows and keys. Replay tests write rows through one core, let its scope end to close the
 * store, and open again to see what becomes of them. The full-disk test does without the fixture
 * and runs in a child process.
 */
#include "core/state/core.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <stdexcept>

#include "core/log/event_store.h"
#include "core/net/tests/net_fixture.h"
#include "core/state/append.h"
#include "core/tests/test_support.h"

namespace tarnwick_core {
namespace {

using Names = std::vector<std::string>;
using testing::TestDevice;

class CoreTest : public ::testing::Test {
 protected:
  std::filesystem::path path(std::string_view name = "core.db") const { return dir_.file(name); }

  // A failed opening is recorded as a non-fatal failure and gives null, because ASSERT cannot be
  // used in a function that returns a value.
  std::shared_ptr<Core> open() {
    auto core = open_core(path(), secrets_);
    EXPECT_TRUE(core) << core.error().message();
    return core ? *core : nullptr;
  }

  // Stores an event straight into the database, as a replica would have.
  void store_raw(const SignedEvent& event) {
    auto core = open();
    ASSERT_TRUE(core);
    // Writes the table and not the log, so the event's signature and author are judged only when a
    // later opening replays it. The local core closes the store on return.
    ASSERT_TRUE(store_insert_event(core->lock()->store, event));
  }

  // This device's profile, with itself as owner: its first event, at 1000.
  static void create_own_profile(CoreState& state) {
    // The log's copy of the author serves the append below; the meta entry gives it to replay on a
    // later opening. A failed ASSERT leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    const std::string id = state.keys.device_id();
    state.log.genesis_author = id;
    ASSERT_TRUE(state.store.meta_set("genesis_author", id));
    ASSERT_TRUE(append_own_event(
        state, 1000,
        testing::members_changed({Member{id, "age1", "PC", Role::kOwner, "", false}})));
  }

  testing::TempDir dir_;
  std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
};

TEST_F(CoreTest, FirstStartCreatesKeysAndAnEmptyLog) {
  auto core = open();
  ASSERT_TRUE(core);
  // The list is compared in order, so it also fixes the sequence in which a first start creates
  // its secrets.
  EXPECT_EQ(secrets_->writes(), (Names{"db_key", "device_ed25519", "device_age", "device_net"}));
  EXPECT_TRUE(std::filesystem::exists(path()));
  auto state = core->lock();
  EXPECT_TRUE(state->log.accepted.empty());
  EXPECT_FALSE(state->log.genesis_author);
  EXPECT_FALSE(state->time_anchor);
}

TEST_F(CoreTest, SecondStartFindsTheSameIdentity) {
  std::string device_id, recipient, node_id;
  {
    auto core = open();
    // Declared after the core, so the lock is released before the core that owns the mutex is
    // destroyed. Scopes that hold both depend on this order.
    auto state = core->lock();
    device_id = state->keys.device_id();
    recipient = state->keys.age_recipient();
    node_id = state->keys.node_id();
  }
  auto core = open();
  ASSERT_TRUE(core);
  // Still the four writes of the first start: the second one read its keys and wrote none.
  EXPECT_EQ(secrets_->writes().size(), 4u);
  auto state = core->lock();
  EXPECT_EQ(state->keys.device_id(), device_id);
  EXPECT_EQ(state->keys.age_recipient(), recipient);
  EXPECT_EQ(state->keys.node_id(), node_id);
}

TEST_F(CoreTest, KeyFailuresEndTheOpening) {
  struct Case {
    const char* name;
    std::string entry;
    crypto::Bytes value;
    std::string error;
  };
  // The lengths 31 and 33 lie on either side of the 32 bytes a key must have, and the age entry
  // has to be readable as text of the right form, not just present.
  const Case cases[] = {
      {"short database key", "db_key", crypto::Bytes(31, 1), "crypto: corrupted database key"},
      {"long signing key", "device_ed25519", crypto::Bytes(33, 1), "crypto: corrupted key"},
      {"short network key", "device_net", crypto::Bytes(1, 1), "crypto: corrupted key"},
      {"age text", "device_age", crypto::Bytes{'x'}, "crypto: corrupted age identity"},
  };
  for (const auto& c : cases) {
    // A new secret store for each case keeps one damaged entry from hiding the next.
    secrets_ = std::make_shared<MemorySecretStore>();
    ASSERT_TRUE(secrets_->put(c.entry, c.value));
    auto core = open_core(path(c.name), secrets_);
    ASSERT_FALSE(core) << c.name;
    EXPECT_EQ(core.error().message(), c.error) << c.name;
  }
  secrets_ = std::make_shared<MemorySecretStore>();
  // Here the entry does not exist yet, so the opening has to create it and the failing write must
  // surface as a secret error. The database x.db uses entries ending in _x.
  secrets_->fail_put("device_age_x", "disk full");
  EXPECT_EQ(open_core(path("x.db"), secrets_).error(), CoreError::secret("disk full"));
}

TEST_F(CoreTest, OtherDatabaseNamesUseSuffixedEntries) {
  ASSERT_TRUE(open_core(path("test-2.db"), secrets_));
  // The suffix comes from the file name without its extension, with the hyphen turned into an
  // underscore: test-2.db gives _test_2.
  EXPECT_EQ(secrets_->writes(), (Names{"db_key_test_2", "device_ed25519_test_2",
                                       "device_age_test_2", "device_net_test_2"}));
}

TEST_F(CoreTest, InterruptedReKeyIsFinishedOnOpen) {
  ASSERT_TRUE(open());
  const auto old_key = **secrets_->get("db_key");
  // Recreates a re-key stopped midway: the file is encrypted with the key now under db_key_next,
  // while db_key holds one that does not open it.
  ASSERT_TRUE(secrets_->put("db_key_next", old_key));
  ASSERT_TRUE(secrets_->put("db_key", crypto::Bytes(32, 9)));

  auto core = open();
  ASSERT_TRUE(core);
  EXPECT_EQ(**secrets_->get("db_key"), old_key);
  // Looks at the last four writes only. The device keys are written first and db_key last, so
  // db_key changes over only after the others are in place.
  const Names writes = secrets_->writes();
  EXPECT_EQ(Names(writes.end() - 4, writes.end()),
            (Names{"device_ed25519", "device_net", "device_age", "db_key"}));
  const std::string new_id = core->lock()->keys.device_id();
  // Closes the store before the next opening, which must find the same identity: a finished re-key
  // is not run again.
  core.reset();
  EXPECT_EQ(open()->lock()->keys.device_id(), new_id);
}

TEST_F(CoreTest, StoredEventsAreReplayed) {
  std::string device_id;
  {
    auto core = open();
    auto state = core->lock();
    device_id = state->keys.device_id();
    state->log.genesis_author = device_id;
    ASSERT_TRUE(state->store.meta_set("genesis_author", device_id));
    ASSERT_TRUE(append_own_event(
        *state, 1000,
        testing::members_changed({Member{device_id, "age1", "PC", Role::kOwner, "", false}})));
    ASSERT_TRUE(append_own_event(*state, 2000, testing::heartbeat()));
  }
  auto core = open();
  ASSERT_TRUE(core);
  auto state = core->lock();
  // The author comes back from the meta entry, not from the events, so the first session had to
  // store it there as well as set it in the log.
  EXPECT_EQ(state->log.genesis_author, device_id);
  EXPECT_EQ(state->log.accepted.size(), 2u);
  EXPECT_EQ(state->log.members.size(), 1u);
  EXPECT_EQ(state->log.heads.at(device_id).seq, 2u);
}

TEST_F(CoreTest, ALostDeviceKeyIsMadeAgainOnlyWithoutAProfile) {
  {
    auto core = open();
    ASSERT_TRUE(core);
  }
  ASSERT_TRUE(secrets_->remove("device_ed25519"));
  ASSERT_TRUE(open()) << "a device without a profile has nothing to lose";

  {
    auto core = open();
    auto state = core->lock();
    ASSERT_NO_FATAL_FAILURE(create_own_profile(*state));
  }
  for (const auto entry : {"device_ed25519", "device_age", "device_net"}) {
    // Unwraps twice: the outer value is the success of the read, the inner one the presence of the
    // entry.
    const auto kept = secrets_->get(entry).value().value();
    ASSERT_TRUE(secrets_->remove(entry));
    // Comparing the writes after the failed opening shows that no replacement key was made. A new
    // signing key would give the device another identity than the one its stored events carry.
    const auto writes = secrets_->writes();
    auto core = open_core(path(), secrets_);
    ASSERT_FALSE(core) << entry;
    EXPECT_NE(core.error().message().find(std::string(entry) + " is missing while the store holds"),
              std::string::npos)
        << core.error().message();
    EXPECT_EQ(secrets_->writes(), writes) << entry;
    // Puts the key back so that each round lacks exactly one entry, and so that the final opening
    // can still replay the profile's event.
    ASSERT_TRUE(secrets_->put(entry, kept));
  }
  EXPECT_EQ(open()->lock()->log.accepted.size(), 1u);
}

// SQLite drops a damaged tail of the write-ahead log without a word; the
// copy below has the database file and no log, as a deleted log leaves it.
TEST_F(CoreTest, AStoreMissingAcknowledgedEventsOpensAndSaysSo) {
  const auto copy = dir_.file("copy");
  std::filesystem::create_directories(copy);
  {
    auto core = open();
    auto state = core->lock();
    ASSERT_NO_FATAL_FAILURE(create_own_profile(*state));
    // Moves the first event into the database file. The two heartbeats that follow are still only
    // in the write-ahead log, which is not copied.
    ASSERT_TRUE(state->store.checkpoint());
    ASSERT_TRUE(append_own_event(*state, 2000, testing::heartbeat()));
    ASSERT_TRUE(append_own_event(*state, 3000, testing::heartbeat()));
    // Copied while the core is open, because closing the store would fold the log into the
    // database file.
    for (const char* file : {"core.db", "core.db-acked"})
      std::filesystem::copy_file(path(file), copy / file);
  }
  EXPECT_TRUE(open()->opening_problems().empty());

  auto damaged = open_core(copy / "core.db", secrets_);
  ASSERT_TRUE(damaged) << damaged.error().message();
  EXPECT_EQ((*damaged)->lock()->log.accepted.size(), 1u);
  EXPECT_EQ((*damaged)->opening_problems(),
            std::vector<std::string>{"the store " + (copy / "core.db").string() +
                                     " holds this device's events up to 1 of the 3 it "
                                     "acknowledged: its write-ahead log lost events"});
}

TEST_F(CoreTest, RefusedStoredEventFailsTheOpening) {
  // The signature is good but the author is no member, so the refusal comes from applying the
  // event.
  store_raw(TestDevice(7).sign_next(5, testing::heartbeat()));
  EXPECT_EQ(open_core(path(), secrets_).error(), CoreError::protocol("el autor no es miembro"));
}

TEST_F(CoreTest, ForgedStoredEventFailsTheOpening) {
  SignedEvent forged = TestDevice(7).sign_next(5, testing::heartbeat());
  // Changing a signed field makes the signature wrong. The author is no member here either, so the
  // expected error also shows that the signature is judged before membership.
  forged.body.at_ms = 6;
  store_raw(forged);
  EXPECT_EQ(open_core(path(), secrets_).error(), CoreError::protocol("invalid event signature"));
}

// A long table is read, checked and applied in batches at the same time;
// the outcome must be that of reading it all and then applying it in
// order: a row that cannot be read outranks an earlier refused event.
TEST_F(CoreTest, LongTablesReplayInOrderAndUnreadableRowsComeFirst) {
  // With 256 rows to a batch this makes four full batches and one of 176. Row 10 falls in the
  // first and row 1100 in the last, so the refusal is met well before the unreadable row.
  constexpr int kEvents = 1200;
  struct Case {
    const char* name;
    int forged_at;      // row of an event whose time changed after signing; -1: none
    int unreadable_at;  // row whose JSON does not read; -1: none
    std::optional<CoreError> error;
  };
  const Case cases[] = {
      {"every row good", -1, -1, std::nullopt},
      {"a forged event", 10, -1, CoreError::protocol("invalid event signature")},
      {"a forged event, then an unreadable row", 10, 1100,
       read_stored_event(crypto::bytes_of("{}")).error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path database = dir_.file(std::string(c.name) + ".db");
    // Made anew for each case, so its sequence numbers start at 1 in every database.
    TestDevice owner(1);
    {
      auto core = open_core(database, secrets_).value();
      auto state = core->lock();
      ASSERT_TRUE(state->store.meta_set("genesis_author", owner.id()));
      // One transaction around all the inserts spares a commit for each row.
      ASSERT_TRUE(state->store.execute("BEGIN"));
      for (int row = 0; row < kEvents; ++row) {
        if (row == c.unreadable_at) {
          // The blob X'7b7d' is the text {}, the same input from which the case computed its
          // expected error.
          ASSERT_TRUE(
              state->store.execute("INSERT INTO events (id, author, seq, at_ms, json) VALUES ('x', "
                                   "'a', 1, 1, X'7b7d')"));
          continue;
        }
        SignedEvent event =
            row == 0 ? owner.sign_next(0, testing::members_changed({owner.member(Role::kOwner)}))
                     : owner.sign_next(row * 1000, testing::heartbeat());
        // Changed after signing, so the row still reads as an event but fails its signature check.
        if (row == c.forged_at)
          event.body.at_ms += 1;
        ASSERT_TRUE(store_insert_event(state->store, event));
      }
      ASSERT_TRUE(state->store.execute("COMMIT"));
    }
    auto core = open_core(database, secrets_);
    if (c.error) {
      ASSERT_FALSE(core);
      EXPECT_EQ(core.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(core) << core.error().message();
    auto state = (*core)->lock();
    EXPECT_EQ(state->log.accepted.size(), static_cast<size_t>(kEvents));
    EXPECT_EQ(state->log.heads.at(owner.id()).seq, static_cast<uint64_t>(kEvents));
    EXPECT_TRUE(state->log.seq_gaps.empty());
    // Row 0 is at time 0 and row 1199 at 1,199,000, so the last event in order must be the last
    // row written.
    EXPECT_EQ(events_in_order(state->log).back().at_ms, (kEvents - 1) * 1000);
  }
}

TEST_F(CoreTest, TrustedTimeFollowsTheAnchor) {
  auto core = open();
  // Without an anchor the wall clock is returned as it is.
  EXPECT_EQ(trusted_now_ms(*core, 1234, 99), 1234);
  // Pairs trusted time 1,000,000 with tick 5,000. At tick 65,000, 60,000 ms have passed, which
  // gives 1,060,000 whatever the wall clock says. Tick 4,000 lies before the anchor, so the wall
  // clock is used again.
  core->lock()->time_anchor = TimeAnchor{1'000'000, 5'000};
  EXPECT_EQ(trusted_now_ms(*core, 9'999'999, 65'000), 1'060'000);
  EXPECT_EQ(trusted_now_ms(*core, 9'999'999, 4'000), 9'999'999);
}

TEST_F(CoreTest, StaysUsableAfterAFailureWhileLocked) {
  auto core = open();
  EXPECT_THROW(
      {
        auto state = core->lock();
        throw std::runtime_error("a failing command");
      },
      std::runtime_error);
  // Takes the state lock itself, so it would block here had the exception not released it while
  // unwinding.
  EXPECT_EQ(trusted_now_ms(*core, 5, 5), 5);
}

// Opens a store on a small memory file system that a user filled, as the
// agent restarts on a full disk: it must open and read what it holds, refuse
// new events without taking them in, and store them again once there is
// room. Runs in a child process with a mount namespace of its own; the child
// reports what it saw.
std::string open_on_a_full_disk(const std::filesystem::path& folder) {
  // A private mount namespace keeps the mount below from reaching the rest of the system; without
  // the right to make one the test is skipped, not failed.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "skip: no mount namespace (needs root)";
  if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=2m") != 0)
    return "skip: cannot mount a memory file system";
  // Kept outside the mounted folder, so the second opening finds its keys however full the disk
  // is.
  const auto secrets = std::make_shared<MemorySecretStore>();
  const auto open = [&]() -> CoreResult<std::shared_ptr<Core>> {
    return open_core(folder / "core.db", secrets);
  };
  {
    auto core = open();
    if (!core)
      return "first open: " + core.error().message();
    auto state = (*core)->lock();
    const std::string id = state->keys.device_id();
    state->log.genesis_author = id;
    if (!state->store.meta_set("genesis_author", id) ||
        !append_own_event(
            *state, 1000,
            testing::members_changed({Member{id, "age1", "PC", Role::kOwner, "", false}})) ||
        !append_own_event(*state, 2000, testing::heartbeat()))
      return "cannot make the profile";
  }  // closing the store removes its write-ahead log and its index

  {
    std::ofstream filler(folder / "filler", std::ios::binary);
    const std::string block(4'096, 'x');
    // Writes 4 KiB blocks until the stream fails, which uses up the 2 MiB file system. The scope
    // then closes the file.
    while (filler.write(block.data(), block.size()))
      ;
  }
  std::string report;
  auto core = open();
  if (!core)
    return "open on a full disk: " + core.error().message();
  auto state = (*core)->lock();
  const auto held = [&] {
    // Only this device has written events, so the first entry of the map is its own, and its value
    // is the number of its latest event.
    return std::to_string(state->log.accepted.size()) + " events, head " +
           std::to_string(have_map(state->log).begin()->second);
  };
  report += "opened with " + held();
  auto refused = append_own_event(*state, 3000, testing::heartbeat());
  report += refused ? ", stored on a full disk" : ", refused (" + refused.error().message() + ")";
  report += " keeping " + held();
  // Makes room while the core stays open: the same handle has to recover without a reopening.
  std::filesystem::remove(folder / "filler");
  auto stored = append_own_event(*state, 4000, testing::heartbeat());
  report += stored ? ", then stored " + held() : ", then " + stored.error().message();
  return report;
}

TEST(CoreOnAFullDisk, OpensReadsAndStoresAgainOnceThereIsRoom) {
  testing::TempDir folder;
  // The child hands back text because a gtest failure recorded there would not reach this process.
  const std::string report =
      testing::text_of_child([&] { return open_on_a_full_disk(folder.path()); });
  if (report.starts_with("skip: "))
    GTEST_SKIP() << report;
  EXPECT_EQ(report,
            "opened with 2 events, head 2, refused (storage: database or disk is full) keeping 2 "
            "events, head 2, then stored 3 events, head 3");
}

}  // namespace
}  // namespace tarnwick_core
