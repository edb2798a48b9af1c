// The agent's core on its real files (an SQLCipher database and sealed key
// files): an erase killed at any moment is settled at the next start, and a
// lost file is reported by name instead of being started over.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "core/api/profile.h"
#include "core/state/core.h"
#include "desktop/agent/secret_store.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;
using tarnwick_core::Core;
using tarnwick_platform::testing_support::file_text;

// A fixed time for creating and erasing profiles, so no round depends on the wall clock.
constexpr int64_t kNow = 1'700'000'000'000;

class CoreFilesTest : public testing::Test {
 protected:
  // The folder must exist before the first open, and directory_iterator throws when its folder is
  // missing.
  CoreFilesTest() { fs::create_directory(secrets_folder()); }

  fs::path secrets_folder() const { return dir_ / "secrets"; }
  fs::path database() const { return dir_ / "core.db"; }

  // Each call builds a new store over the same folder, so reopening the core reads its keys
  // through fresh objects, much as a restarted agent would.
  std::shared_ptr<SealedSecretStore> secrets() const {
    return std::make_shared<SealedSecretStore>(
        std::make_shared<tarnwick_platform::SealedSecretFiles>(secrets_folder(),
                                                               dir_ / "etc" / "host.key"));
  }
  tarnwick_core::CoreResult<std::shared_ptr<Core>> open() const {
    return tarnwick_core::open_core(database(), secrets());
  }

  // Opens the core and makes a profile on it unless it has one.
  void ensure_profile() {
    auto core = open();
    ASSERT_TRUE(core) << core.error().message();
    // An empty member list means there is no profile. After a finished erase this makes a new one;
    // after an interrupted erase that kept the old state, the old profile is used again.
    if ((*core)->lock()->log.members.empty()) {
      ASSERT_TRUE(
          tarnwick_core::create_profile(**core, kNow, "PC", {}, tarnwick_core::Role::kOwner));
    }
  }

  // Maps file names to contents, so comparing two results reveals a changed, added or removed key
  // file.
  std::map<std::string, std::string> secret_files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(secrets_folder())) {
      files[entry.path().filename()] = file_text(entry.path());
    }
    return files;
  }

  // Runs erase_all in a child process and kills it `delay` after the erase
  // began (or lets it finish when that takes less).
  void kill_during_erase(std::chrono::microseconds delay) {
    // The pipe tells the parent when the child has opened the core. Without it the delay would
    // also cover the opening, and short delays would kill the child before any erase began.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      auto core = open();
      if (!core) {
        // _exit skips the exit handlers and output buffers the child inherited from the test
        // program through fork.
        _exit(2);
      }
      const char byte = 1;
      if (write(ready[1], &byte, 1) != 1) {
        _exit(3);
      }
      _exit(tarnwick_core::erase_all(*core, kNow, 0) ? 0 : 1);
    }
    // The parent must close its own copy of the writing end. Otherwise, if the child exits early,
    // the read below would wait forever instead of reporting end of file.
    close(ready[1]);
    char byte = 0;
    const bool started = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (started) {
      std::this_thread::sleep_for(delay);
    }
    // This is also correct when the child has already finished: its process id stays reserved
    // until waitpid collects it, so the signal cannot hit another process. The assertion comes
    // last so that the child is collected on failure too.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(started) << "the child could not open the core";
  }

  tarnwick_platform::testing_support::ScratchDir dir_;
};

TEST_F(CoreFilesTest, EraseKilledAtAnyMomentIsFinishedOrLeavesTheOldStateWhole) {
  int finished = 0;
  int kept = 0;
  // The delays run from 0 to 23 ms in steps of 1 ms, to hit the erase at different points.
  for (int round = 0; round < 24; ++round) {
    ASSERT_NO_FATAL_FAILURE(ensure_profile());
    std::string old_id;
    size_t old_events = 0;
    {
      // The inner block releases the lock and the core before the child opens the same database.
      auto core = open().value();
      auto state = core->lock();
      old_id = state->keys.device_id();
      old_events = state->log.accepted.size();
    }
    ASSERT_NO_FATAL_FAILURE(kill_during_erase(std::chrono::microseconds(round * 1'000)));

    auto core = open();
    ASSERT_TRUE(core) << "round " << round << ": " << core.error().message();
    auto state = (*core)->lock();
    // The device id tells the two permitted outcomes apart. The old id requires the old event
    // count and members; a new id requires an empty log and no genesis author. A mixture of both
    // fails.
    if (state->keys.device_id() == old_id) {
      ++kept;
      EXPECT_EQ(state->log.accepted.size(), old_events) << "round " << round;
      EXPECT_FALSE(state->log.members.empty()) << "round " << round;
    } else {
      ++finished;
      EXPECT_TRUE(state->log.accepted.empty()) << "round " << round;
      EXPECT_TRUE(state->log.members.empty()) << "round " << round;
      EXPECT_FALSE(state->store.meta_get("genesis_author").value()) << "round " << round;
    }
    // Whichever way the erase ended, opening the core must leave no pending database key behind.
    EXPECT_FALSE(secrets()->get("db_key_next").value()) << "round " << round;
  }
  // The split is printed and not asserted, because it depends on how fast the machine erases.
  std::cout << "erases finished: " << finished << ", old state kept: " << kept << "\n";
}

TEST_F(CoreFilesTest, LostFilesAreNamedAndTheKeysLeftAlone) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string names;  // what the error must name
  };
  const Case cases[] = {
      {"core.db deleted", [this] { fs::remove(database()); },
       (dir_ / "core.db").string() + " is missing or empty"},
      {"core.db emptied", [this] { fs::resize_file(database(), 0); },
       (dir_ / "core.db").string() + " is missing or empty"},
      {"device key deleted", [this] { fs::remove(secrets_folder() / "device_ed25519.bin"); },
       (secrets_folder() / "device_ed25519.bin").string() + " is missing"},
      {"database key deleted", [this] { fs::remove(secrets_folder() / "db_key.bin"); },
       (secrets_folder() / "db_key.bin").string() + " is missing"},
  };
  for (const auto& c : cases) {
    // Database and keys are cleared together, because keys without a database are themselves a
    // loss that open reports, as the first case shows.
    fs::remove(database());
    for (const auto& entry : fs::directory_iterator(secrets_folder())) {
      fs::remove(entry.path());
    }
    ASSERT_NO_FATAL_FAILURE(ensure_profile());
    c.damage();
    // Taken after the damage, so where a key was deleted the comparison below also proves that the
    // failed open did not create a new one.
    const auto keys = secret_files();

    auto core = open();
    ASSERT_FALSE(core) << c.name;
    EXPECT_NE(core.error().message().find(c.names), std::string::npos)
        << c.name << ": " << core.error().message();
    EXPECT_EQ(secret_files(), keys) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick_agent
