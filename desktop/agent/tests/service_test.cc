#include "desktop/agent/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/agent/agent_status.h"
#include "desktop/agent/downtime.h"
#include "desktop/agent/entry.h"
#include "desktop/agent/logger.h"
#include "desktop/agent/signer.h"
#include "platform/file_owner.h"
#include "platform/local_socket.h"
#include "platform/spawn.h"
#include "platform/tests/eventually.h"
#include "platform/tests/scratch_dir.h"
#include "platform/unique_fd.h"

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;
using tarnwick_platform::testing_support::eventually;
using tarnwick_platform::testing_support::file_text;
using tarnwick_platform::testing_support::kEventuallyLimit;
using tarnwick_platform::testing_support::ScratchDir;

constexpr int64_t kWallMs = 1797480342123;
constexpr int64_t kAnchorShiftMs = 1000;  // the fake core's trusted time runs ahead

// A core double that records what the service main asks of it.
class FakeCore : public ServiceCore {
 public:
  tl::expected<void, std::string> set_time_source() override {
    record("set_time_source");
    return fail_with(time_source_error);
  }
  tl::expected<void, std::string> peer_net_start(uint16_t port) override {
    record("peer_net_start " + std::to_string(port));
    return fail_with(peer_error);
  }
  void peer_net_stop() override { record("peer_net_stop"); }
  // The sync thread runs beside the service main: its calls are counted
  // apart from the start's steps, whose order the tests check.
  tl::expected<uint32_t, std::string> sync_round(int64_t, int64_t) override {
    ++sync_rounds;
    return 0u;
  }
  bool has_members() override { return false; }
  // The shift lets a test tell trusted time from the raw wall clock: 1797480342123 comes back as
  // 1797480343123.
  int64_t trusted_now_ms(int64_t wall_ms, int64_t) override {
    record("trusted_now_ms");
    return wall_ms + kAnchorShiftMs;
  }
  void record_service_stopped(int64_t now_ms) override {
    record("record_service_stopped " + std::to_string(now_ms));
  }
  tl::expected<void, std::string> checkpoint() override {
    record("checkpoint");
    return {};
  }
  std::optional<std::string> discovery_tag(int64_t) override { return std::nullopt; }
  bool parse_peer_addrs(int64_t, std::string_view, std::string_view, uint16_t) override {
    return false;
  }
  // Packs its arguments into the reply, so whoever reads it sees what the service passed in:
  // trusted time, UTC offset, blocked app ("-" if there is none) and the request line, as in
  // 1797480343123 60 game {"cmd":"status"}.
  std::string handle_request(int64_t now_ms, int32_t offset, tarnwick_core::AgentStatus agent,
                             std::string& line) override {
    return std::to_string(now_ms) + " " + std::to_string(offset) + " " +
           agent.blocked_app.value_or("-") + " " + std::string(line);
  }

  void record(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  // Returns a copy made under the lock, so a test can search it while the service's threads go on
  // recording.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Left empty, the matching step succeeds; a text makes it fail with that text. The step is
  // recorded either way, before the error is returned.
  std::optional<std::string> time_source_error;
  std::optional<std::string> peer_error;
  std::atomic<int> sync_rounds{0};

 private:
  static tl::expected<void, std::string> fail_with(const std::optional<std::string>& error) {
    if (error) {
      return tl::make_unexpected(*error);
    }
    return {};
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Receives what sd_notify sends, as systemd would.
class NotifyListener {
 public:
  // Build this before the service starts: the socket has to be bound and NOTIFY_SOCKET set by the
  // time the first notification is sent.
  explicit NotifyListener(const fs::path& path)
      : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    auto address = tarnwick_platform::unix_socket_address(path).value();
    bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Bounds the wait for a notification that never comes: after 10 seconds recv fails and next()
    // returns an empty string, so the comparison fails instead of the test hanging.
    timeval timeout{10, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifyListener() { unsetenv("NOTIFY_SOCKET"); }

  // Each datagram is one message and waits in the socket's queue, so a test can read the
  // notifications after the service has ended, one for each call.
  std::string next() {
    char buffer[256];
    ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  tarnwick_platform::UniqueFd fd_;
};

class ServiceMainTest : public testing::Test {
 protected:
  ServiceMainTest() {
    clock_->set_wall_ms(kWallMs);
    clock_->set_tick_ms(7200000);
    clock_->set_utc_offset_minutes(60);
    environment_.paths.data_folder = dir_ / "data";
    environment_.paths.socket_path = dir_ / "run" / "agent.sock";
    environment_.paths.host_key = dir_ / "etc" / "host.key";
    environment_.executable = dir_ / "install" / "tarnwick-agent";
    environment_.clock = clock_;
    // The hooks capture the fixture and read core_ and open_error_ when they run, so a test may
    // replace either one after construction.
    environment_.open_core = [this](const fs::path& database,
                                    std::shared_ptr<tarnwick_core::SecretStore> secrets)
        -> tl::expected<std::shared_ptr<ServiceCore>, std::string> {
      core_->record("open " + database.filename().string() + (secrets ? " with secrets" : ""));
      if (open_error_) {
        return tl::make_unexpected(*open_error_);
      }
      return core_;
    };
    // The status is set before "loop" is recorded, so a test that has seen "loop" can count on the
    // blocked app being there. Returning only once the flag is set keeps the service up while the
    // test looks around.
    environment_.run_loop = [this](ServiceCore&, SharedAgentStatus& status,
                                   const std::atomic<bool>& shutdown) {
      status.set_blocked("game", kWallMs);
      core_->record("loop");
      while (!shutdown) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    install_logger(Logger::open(log_));
  }
  // The body runs before the members are destroyed, so the logger is taken out while dir_, which
  // holds its file, still exists.
  ~ServiceMainTest() override { install_logger(nullptr); }

  // The log without time stamps.
  std::vector<std::string> log_lines() {
    std::istringstream in(file_text(log_));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      // Drops everything up to the first space, so "STAMP ERROR text" becomes "ERROR text". A line
      // without a space stays whole, since npos + 1 wraps to 0.
      lines.push_back(line.substr(line.find(' ') + 1));
    }
    return lines;
  }

  // Starts the service on its own thread, waits until the core has recorded "loop", and runs
  // while_running on the test's thread. An ASSERT that fails in while_running leaves only that
  // callback, so the flag is still raised and the thread still joined. After the return the
  // service main is over, and its complete list of calls can be compared.
  void run_until_loop_then_stop(const std::function<void()>& while_running) {
    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    std::thread service([&] { agent_service_main(environment_, shutdown); });
    eventually([&] {
      const auto calls = core_->calls();
      return std::find(calls.begin(), calls.end(), "loop") != calls.end();
    });
    while_running();
    *shutdown = true;
    service.join();
  }

  ScratchDir dir_;
  fs::path log_ = dir_ / "agent.log";
  std::shared_ptr<tarnwick_platform::FakeClock> clock_ =
      std::make_shared<tarnwick_platform::FakeClock>();
  std::shared_ptr<FakeCore> core_ = std::make_shared<FakeCore>();
  std::optional<std::string> open_error_;
  ServiceEnvironment environment_;
};

TEST_F(ServiceMainTest, ACoreThatDoesNotOpenEndsTheStartWithOneErrorLine) {
  NotifyListener systemd(dir_ / "notify");
  open_error_ = "system keystore: the file does not open";
  agent_service_main(environment_, std::make_shared<std::atomic<bool>>(false));
  EXPECT_EQ(log_lines(), std::vector<std::string>{
                             "ERROR tarnwick_agent::service: the service ended with an error "
                             "error=system keystore: the file does not open"});
  EXPECT_EQ(core_->calls(), std::vector<std::string>{"open core.db with secrets"});
  // Both notifications go out although the core never opened, and the private folders exist as
  // well: neither depends on a working core.
  EXPECT_EQ(systemd.next(), "READY=1");
  EXPECT_EQ(systemd.next(), "STOPPING=1");
  EXPECT_FALSE(fs::exists(environment_.paths.socket_path));
  EXPECT_TRUE(fs::is_directory(environment_.paths.secrets_folder()));
  EXPECT_EQ(fs::status(environment_.paths.data_folder).permissions(), fs::perms::owner_all);
}

// Each case breaks one step, and the recorded calls show how far the start got: a failing time
// source ends it right after the core was opened, while a bad install or data folder ends it
// before the core is touched, hence the empty lists.
TEST_F(ServiceMainTest, EveryFailureBeforeThePeerEndpointEndsTheStart) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
    std::vector<std::string> calls;
  };
  std::vector<Case> cases = {
      {"time source",
       [&] { core_->time_source_error = "storage: disk full"; },
       "storage: disk full",
       {"open core.db with secrets", "set_time_source"}},
      {"no install folder",
       [&] { environment_.executable = "tarnwick-agent"; },
       "no install folder",
       {}},
      {"no data folder",
       [&] {
         // A regular file sits where the data folder should be, so the folder cannot be made.
         std::ofstream(dir_ / "file") << "x";
         environment_.paths.data_folder = dir_ / "file";
       },
       "Not a directory",
       {}},
  };
  for (auto& c : cases) {
    // A new core and an empty log for each case, or calls and error lines of earlier cases would
    // pile up in the comparison. The executable is put back too, but the data folder is not, so
    // the case that spoils it has to stay last.
    core_ = std::make_shared<FakeCore>();
    fs::remove(log_);
    install_logger(Logger::open(log_));
    environment_.executable = dir_ / "install" / "tarnwick-agent";
    c.arrange();
    agent_service_main(environment_, std::make_shared<std::atomic<bool>>(false));
    EXPECT_EQ(log_lines(), std::vector<std::string>{"ERROR tarnwick_agent::service: the service "
                                                    "ended with an error error=" +
                                                    c.error})
        << c.what;
    EXPECT_EQ(core_->calls(), c.calls) << c.what;
  }
}

TEST_F(ServiceMainTest, ABusyPeerPortIsLoggedAndTheRestRuns) {
  NotifyListener systemd(dir_ / "notify");
  core_->peer_error = "Address already in use (os error 98)";
  fs::create_directories(environment_.paths.data_folder);
  // The last heartbeat is one hour old (3600000 ms), a gap that counts as downtime. That is why
  // trusted_now_ms and record_service_stopped appear among the calls expected below.
  std::ofstream(environment_.paths.alive_file()) << heartbeat_text(kWallMs - 3600000);
  run_until_loop_then_stop([&] {
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{
                  "ERROR tarnwick_agent::service: cannot listen for the profile's "
                  "devices (port in use?) error=Address already in use (os error 98)"});
    // The sync thread runs its first round at once, and the IPC thread
    // listens; which of the two gets there first is up to the scheduler.
    eventually(
        [&] { return fs::exists(environment_.paths.socket_path) && core_->sync_rounds >= 1; });
    EXPECT_TRUE(fs::exists(environment_.paths.socket_path));
    EXPECT_GE(core_->sync_rounds, 1);
  });
  // The downtime event carries the trusted time of this start, kWallMs + 1000, not the time of the
  // old heartbeat. peer_net_stop is called even though peer_net_start failed, and the checkpoint
  // comes after it.
  EXPECT_EQ(
      core_->calls(),
      (std::vector<std::string>{
          "open core.db with secrets", "set_time_source", "peer_net_start 47800", "trusted_now_ms",
          "record_service_stopped " + std::to_string(kWallMs + kAnchorShiftMs), "loop",
          "peer_net_stop", "checkpoint"}));
  EXPECT_EQ(systemd.next(), "READY=1");
  EXPECT_EQ(systemd.next(), "STOPPING=1");
}

TEST_F(ServiceMainTest, TheFamilyThreadGetsTheCoreAndTheFlagAndIsNeverWaitedFor) {
  // What the family thread saw; it stays blocked until the test lets it go.
  struct Family {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<ServiceCore> core;
    ShutdownFlag shutdown;
    bool released = false;
    bool ended = false;
  };
  // Shared, because the family thread is not joined: the hook's copy of the pointer keeps the
  // mutex and the condition alive for as long as that thread needs them.
  auto family = std::make_shared<Family>();
  environment_.run_family = [family](std::shared_ptr<ServiceCore> core, ShutdownFlag shutdown) {
    std::unique_lock lock(family->mutex);
    family->core = std::move(core);
    family->shutdown = std::move(shutdown);
    family->changed.notify_all();
    // Waiting releases the mutex, which lets the test lock it and read the fields while this
    // thread is held here.
    family->changed.wait(lock, [&] { return family->released; });
    family->ended = true;
    family->changed.notify_all();
  };
  run_until_loop_then_stop([&] {
    std::unique_lock lock(family->mutex);
    EXPECT_TRUE(
        family->changed.wait_for(lock, kEventuallyLimit, [&] { return family->core != nullptr; }));
    EXPECT_FALSE(*family->shutdown);
  });
  // The service main has returned while the family thread still runs.
  std::unique_lock lock(family->mutex);
  EXPECT_FALSE(family->ended);
  EXPECT_EQ(family->core, core_);
  // The thread was given the same flag object the service main watches, not a copy of its value:
  // it read false while the service ran and reads true after the stop.
  EXPECT_TRUE(*family->shutdown);
  family->released = true;
  family->changed.notify_all();
  // Waits for the released thread to get through its hook, so that it does not linger into later
  // tests.
  EXPECT_TRUE(family->changed.wait_for(lock, kEventuallyLimit, [&] { return family->ended; }));
}

TEST_F(ServiceMainTest, WithoutMdnsTheLanThreadSaysWhyAndTheRestRuns) {
  environment_.start_mdns =
      []() -> tl::expected<std::unique_ptr<tarnwick_platform::Mdns>, std::string> {
    return tl::make_unexpected(std::string("no multicast here"));
  };
  const std::string expected =
      "ERROR tarnwick_agent::lan: no mDNS: peers must be paired again to be found "
      "error=no multicast here";
  run_until_loop_then_stop([&] {
    // The LAN thread logs in its own time, so the line is waited for. The check after it repeats
    // the comparison to print both sides if the wait ran out.
    eventually([&] { return log_lines() == std::vector<std::string>{expected}; });
    EXPECT_EQ(log_lines(), std::vector<std::string>{expected});
  });
  EXPECT_THAT(core_->calls(), ::testing::Contains("loop"));
}

TEST_F(ServiceMainTest, NoDowntimeNoEvent) {
  fs::create_directories(environment_.paths.data_folder);
  // Five minutes (300000 ms) since the last heartbeat is too short to count as downtime, so the
  // calls below hold neither trusted_now_ms nor record_service_stopped.
  std::ofstream(environment_.paths.alive_file()) << heartbeat_text(kWallMs - 300000);
  run_until_loop_then_stop([] {});
  EXPECT_EQ(core_->calls(), (std::vector<std::string>{"open core.db with secrets",
                                                      "set_time_source", "peer_net_start 47800",
                                                      "loop", "peer_net_stop", "checkpoint"}));
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(ServiceMainTest, TheStoreIsCheckpointedOnAScheduleAndAtStop) {
  // Short enough for several scheduled checkpoints to happen while the test waits.
  environment_.checkpoint_interval = std::chrono::milliseconds(10);
  run_until_loop_then_stop([&] {
    const auto checkpoints = [&] {
      const auto calls = core_->calls();
      return std::count(calls.begin(), calls.end(), "checkpoint");
    };
    eventually([&] { return checkpoints() >= 2; });
  });
  const auto calls = core_->calls();
  // At least two were seen before the stop and one more is made at the stop, so three is the
  // least. There is no upper bound, since the scheduler decides how many 10 ms rounds fit in.
  EXPECT_GE(std::count(calls.begin(), calls.end(), "checkpoint"), 3) << "two while running";
  EXPECT_EQ(calls.back(), "checkpoint") << "one at stop";
}

TEST_F(ServiceMainTest, TheDataFolderIsMadePrivateAtEveryStart) {
  const fs::path data = environment_.paths.data_folder;
  fs::create_directories(data / "secrets");
  fs::create_directories(data / "logs");
  std::ofstream(data / "core.db") << "x";
  std::ofstream(data / "secrets" / "db_key.bin") << "x";
  std::ofstream(data / "logs" / "agent.log") << "x";
  std::ofstream(dir_ / "elsewhere") << "x";
  fs::create_symlink(dir_ / "elsewhere", data / "link");
  for (const fs::path& path : {data, data / "secrets", data / "logs"}) {
    // Modes are set outright because those of newly made files depend on the umask. Starting from
    // 0755 and 0644 shows that the start itself tightens what is already there.
    chmod(path.c_str(), 0755);
  }
  for (const fs::path& path : {data / "core.db", data / "secrets" / "db_key.bin",
                               data / "logs" / "agent.log", dir_ / "elsewhere"}) {
    chmod(path.c_str(), 0644);
  }

  run_until_loop_then_stop([] {});
  // lstat looks at the path itself and would not follow a link. The mask drops the file type bits:
  // 0100600, a regular file, becomes 0600.
  const auto mode = [](const fs::path& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  };
  for (const fs::path& path : {data, data / "secrets", data / "logs"}) {
    EXPECT_EQ(mode(path), 0700u) << path;
  }
  for (const fs::path& path :
       {data / "core.db", data / "secrets" / "db_key.bin", data / "logs" / "agent.log"}) {
    EXPECT_EQ(mode(path), 0600u) << path;
  }
  EXPECT_EQ(mode(dir_ / "elsewhere"), 0644u) << "a link is not followed";
}

TEST_F(ServiceMainTest, TheInstalledAppGetsTheCoresRepliesWithAClockTickAndTheLoopsStatus) {
  if (geteuid() != 0 || !tarnwick_platform::only_root_can_change(TWK_TEST_CLIENT)) {
    GTEST_SKIP() << "needs root and a build folder only root can change";
  }
  // Made beside the test client, the place just checked to be changeable by root only, and not in
  // dir_.
  ScratchDir install(fs::path(TWK_TEST_CLIENT).parent_path());
  chmod(install.path().c_str(), 0755);
  fs::copy_file(TWK_TEST_CLIENT, install / "tarnwick-app");
  // The signature has to travel with the program, under the name signature_path gives for the
  // copy.
  fs::copy_file(signature_path(TWK_TEST_CLIENT), signature_path(install / "tarnwick-app"));
  environment_.executable = install / "tarnwick-agent";
  run_until_loop_then_stop([&] {
    eventually([&] { return fs::exists(environment_.paths.socket_path); });
    auto reply = tarnwick_platform::run_program(
        (install / "tarnwick-app").string(),
        {environment_.paths.socket_path.string(), "{\"cmd\":\"status\"}\n"});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->out,
              std::to_string(kWallMs + kAnchorShiftMs) + " 60 game {\"cmd\":\"status\"}\n");
  });
}

// Runs in a process of its own: a thread of another test that does not
// block SIGTERM would take the signal and end the whole test program.
TEST_F(ServiceMainTest, SigtermEndsTheServiceVerb) {
  // In this style the child runs the test program afresh up to the EXPECT_EXIT, so the fixture is
  // built again there and no thread is carried over by a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  environment_.run_loop = nullptr;
  auto serve_until_sigterm = [this] {
    // Blocked before any thread starts, as the service blocks it for its
    // own threads: a signal sent before the service waits for it stays
    // pending instead of ending the process, however slowly it starts.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // New threads inherit this mask, so the terminator and the threads the service starts have
    // SIGTERM blocked from their first instruction.
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    std::thread terminator([] {
      // Most often while the service runs; any time must do.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      kill(getpid(), SIGTERM);
    });
    std::ostringstream err;
    int code = agent_main({"service"}, environment_, err);
    terminator.join();
    // Folds both checks into the exit code, which is what the parent judges: 0 only if the verb
    // returned 0 and wrote no error. A child killed by the signal has no exit code and fails the
    // test as well.
    std::exit(code == 0 && err.str().empty() ? 0 : 1);
  };
  EXPECT_EXIT(serve_until_sigterm(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnwick_agent
