#include "desktop/agent/ipc_server.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "desktop/agent/agent_status.h"
#include "desktop/agent/core_service.h"
#include "desktop/agent/logger.h"
#include "desktop/agent/secret_store.h"
#include "desktop/agent/service.h"
#include "desktop/agent/signer.h"
#include "platform/file_owner.h"
#include "platform/spawn.h"
#include "platform/tests/eventually.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;
using tarnwick_platform::LocalLineServer;
using tarnwick_platform::testing_support::eventually;
using tarnwick_platform::testing_support::file_text;
using tarnwick_platform::testing_support::ScratchDir;

constexpr char kRejected[] = " WARN tarnwick_agent::ipc_server: untrusted IPC client rejected";

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// A running server whose install folder lies beside the test program, so
// that only root can change it when the tests run as root; the clients are
// copies of a small socket client. The server echoes each line in brackets
// unless a fixture gives it another handler.
class IpcServerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !tarnwick_platform::only_root_can_change(TWK_TEST_CLIENT)) {
      GTEST_SKIP() << "needs root and a build folder only root can change";
    }
    install_.emplace(fs::path(TWK_TEST_CLIENT).parent_path());
    chmod(install_->path().c_str(), 0755);
    install_logger(Logger::open(log_));
    auto server = LocalLineServer::listen(
        socket_, installed_app_admission(install_->path(), admission_clock_), handler());
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    serving_ = std::thread([this] { server_->serve(); });
  }

  void TearDown() override {
    if (server_) {
      server_->stop();
      serving_.join();
    }
    install_logger(nullptr);
  }

  virtual LocalLineServer::Handler handler() {
    return [](std::string_view line) { return "[" + std::string(line) + "]"; };
  }

  // A copy of the signed stand-in app, with its signature.
  fs::path install_client(const fs::path& relative) {
    fs::path path = install_->path() / relative;
    fs::create_directories(path.parent_path());
    fs::copy_file(TWK_TEST_CLIENT, path);
    fs::copy_file(signature_path(TWK_TEST_CLIENT), signature_path(path));
    return path;
  }

  std::string exchange(const fs::path& client, const std::string& text) {
    return run_client(client.string(), {socket_.string(), text});
  }

  std::string run_client(const std::string& program, const std::vector<std::string>& arguments) {
    auto result = tarnwick_platform::run_program(program, arguments);
    EXPECT_TRUE(result.has_value());
    return result ? result->out : "";
  }

  // Lets the next refusal be logged at once.
  void let_a_minute_pass() { admission_clock_->advance_ms(kRejectionLogInterval.count()); }

  ScratchDir scratch_;
  fs::path socket_ = scratch_ / "run" / "agent.sock";
  fs::path log_ = scratch_ / "agent.log";
  std::optional<ScratchDir> install_;
  std::shared_ptr<tarnwick_platform::FakeClock> admission_clock_ =
      std::make_shared<tarnwick_platform::FakeClock>();
  std::unique_ptr<LocalLineServer> server_;
  std::thread serving_;
};

TEST_F(IpcServerTest, TheInstalledAppIsServed) {
  fs::path app = install_client("tarnwick-app");
  EXPECT_EQ(exchange(app, "{\"cmd\":\"status\"}\nsecond\r\n"),
            "[{\"cmd\":\"status\"}]\n[second]\n");
  EXPECT_EQ(file_text(log_), "");
}

TEST_F(IpcServerTest, AnyOtherProgramIsRejectedAndLoggedOncePerConnection) {
  struct Case {
    const char* what;
    fs::path client;
  };
  std::vector<Case> cases = {
      {"the app under another name", install_client("tarnwick-app2")},
      {"the app in another folder", install_client("elsewhere/tarnwick-app")},
  };
  fs::path upper = install_client("TARNWICK-APP");
  cases.push_back({"a name differing only in case", upper});
  for (size_t i = 0; i < cases.size(); ++i) {
    let_a_minute_pass();
    EXPECT_EQ(exchange(cases[i].client, "{\"cmd\":\"status\"}\n"), "") << cases[i].what;
    EXPECT_EQ(count_of(file_text(log_), std::string(kRejected) + " count=1\n"), i + 1)
        << cases[i].what;
  }
}

TEST_F(IpcServerTest, RefusalsAreLoggedOnceAMinuteWithTheirCount) {
  fs::path stranger = install_client("elsewhere/tarnwick-app");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(exchange(stranger, "{\"cmd\":\"status\"}\n"), "");
  }
  EXPECT_EQ(count_of(file_text(log_), kRejected), 1u);
  admission_clock_->advance_ms(kRejectionLogInterval.count() - 1);
  EXPECT_EQ(exchange(stranger, "{\"cmd\":\"status\"}\n"), "");
  EXPECT_EQ(count_of(file_text(log_), kRejected), 1u);
  // The minute ends: what it held is written, with no refusal after it.
  admission_clock_->advance_ms(1);
  ASSERT_TRUE(eventually([&] { return count_of(file_text(log_), kRejected) == 2; }));
  const std::string log = file_text(log_);
  EXPECT_EQ(count_of(log, std::string(kRejected) + " count=1\n"), 1u) << log;
  EXPECT_EQ(count_of(log, std::string(kRejected) + " count=5\n"), 1u) << log;
}

// Whether unshare can make the namespace that `option` asks for here.
bool can_unshare(const std::string& option) {
  return tarnwick_platform::run_program("/usr/bin/unshare", {option, "/bin/true"})
      .map([](const auto& result) { return result.succeeded(); })
      .value_or(false);
}

TEST_F(IpcServerTest, TheAppsPathSeenFromOtherMountsIsNotTheApp) {
  if (!can_unshare("--mount")) {
    GTEST_SKIP() << "cannot make a mount namespace here";
  }
  fs::path app = install_client("tarnwick-app");
  fs::path own = scratch_ / "own-program";
  fs::copy_file(TWK_TEST_CLIENT, own);
  const std::string request = "{\"cmd\":\"status\"}\n";
  struct Case {
    const char* what;
    std::string script;
  };
  // The shell gets the paths as $0..$3, so none is spliced into its text.
  const Case cases[] = {
      {"another program mounted over the app's path",
       R"(mount --bind "$0" "$1" && exec "$1" "$2" "$3")"},
      {"the app itself in mounts of its own", R"(exec "$1" "$2" "$3")"},
  };
  for (const Case& c : cases) {
    let_a_minute_pass();
    const std::string reply = run_client(
        "/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c", c.script,
                             own.string(), app.string(), socket_.string(), request});
    EXPECT_EQ(reply, "") << c.what;
  }
  EXPECT_EQ(count_of(file_text(log_), kRejected), std::size(cases));
  EXPECT_EQ(exchange(app, request), "[" + request.substr(0, request.size() - 1) + "]\n");
}

TEST_F(IpcServerTest, TheAppIsRejectedWithoutASignatureThatVerifies) {
  fs::path app = install_client("tarnwick-app");
  const fs::path signature = signature_path(app);
  std::string damaged = file_text(signature);
  damaged[damaged.find('\n') + 5] ^= 1;
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"no signature", [&] { fs::remove(signature); }},
      {"a damaged signature", [&] { std::ofstream(signature, std::ios::binary) << damaged; }},
      {"the app changed after signing",
       [&] {
         fs::copy_file(signature_path(TWK_TEST_CLIENT), signature,
                       fs::copy_options::overwrite_existing);
         std::ofstream(app, std::ios::binary | std::ios::app) << '\0';
       }},
  };
  time_t version = 1'700'000'000;
  for (const Case& c : cases) {
    let_a_minute_pass();
    c.change();
    // A new modification second: the server's cache keeps answers per version.
    const utimbuf times{++version, version};
    ASSERT_EQ(utime(app.c_str(), &times), 0);
    EXPECT_EQ(exchange(app, "{\"cmd\":\"status\"}\n"), "") << c.what;
  }
  EXPECT_EQ(count_of(file_text(log_), kRejected), std::size(cases));
}

TEST_F(IpcServerTest, TheAppRunningForeignCodeIsRejected) {
  fs::path app = install_client("tarnwick-app");
  // The scratch folder lies in the system's temporary folder, which every
  // user can write to.
  const fs::path user_library = scratch_ / "library.so";
  fs::copy_file(TWK_TEST_LIBRARY, user_library);
  const std::string request = "{\"cmd\":\"status\"}\n";
  // The sanitizers' runtime must come first among the libraries; a preloaded
  // one would stop the stand-in before it connects.
  const std::string sanitizers = "ASAN_OPTIONS=verify_asan_link_order=0";
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"a preloaded library",
       "/usr/bin/env",
       {sanitizers, std::string("LD_PRELOAD=") + TWK_TEST_LIBRARY, app.string(), "--as-started",
        socket_.string(), request}},
      {"another loader variable",
       "/usr/bin/env",
       {sanitizers, "LD_LIBRARY_PATH=/nowhere", app.string(), "--as-started", socket_.string(),
        request}},
      {"a tracer", "/usr/bin/strace", {"-o", "/dev/null", app.string(), socket_.string(), request}},
      {"a library from a folder others can change",
       app.string(),
       {socket_.string(), request, user_library.string()}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    let_a_minute_pass();
    EXPECT_EQ(run_client(cases[i].program, cases[i].arguments), "") << cases[i].what;
    // Logged: the stand-in did connect, and was refused.
    EXPECT_EQ(count_of(file_text(log_), kRejected), i + 1) << cases[i].what;
  }
  const std::string served = "[" + request.substr(0, request.size() - 1) + "]\n";
  EXPECT_EQ(run_client(app.string(), {socket_.string(), request, TWK_TEST_LIBRARY}), served)
      << "a library only root can change";
  EXPECT_EQ(exchange(app, request), served) << "the plain app";
}

// The stand-in started with `variables` alone, keeping them ("--as-started")
// or starting anew with the kept ones as the app does.
std::vector<std::string> started_with(std::vector<std::string> variables, const fs::path& app,
                                      bool as_started, const fs::path& socket,
                                      const std::string& text) {
  variables.insert(variables.begin(), "-i");
  variables.push_back(app.string());
  if (as_started) {
    variables.push_back("--as-started");
  }
  variables.push_back(socket.string());
  variables.push_back(text);
  return variables;
}

TEST_F(IpcServerTest, OnlyTheAppsKeptVariablesAreAdmitted) {
  fs::path app = install_client("tarnwick-app");
  const std::string request = "{\"cmd\":\"status\"}\n";
  const std::string served = "[" + request.substr(0, request.size() - 1) + "]\n";
  const std::vector<std::string> session = {"HOME=/root", "DISPLAY=:0", "LANG=C.UTF-8",
                                            "XDG_RUNTIME_DIR=/run/user/0"};
  struct Case {
    const char* what;
    std::string variable;
  };
  const Case foreign[] = {
      {"WebKit's inspector server", "WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:9222"},
      {"WebKit's other inspector server", "WEBKIT_INSPECTOR_SERVER=127.0.0.1:9222"},
      {"GTK's module list", std::string("GTK_MODULES=") + TWK_TEST_LIBRARY},
      {"GIO's module folder", "GIO_EXTRA_MODULES=/tmp"},
      {"a variable nobody has listed", "TWK_SOMETHING_NEW=1"},
      {"a locale read from a file", "LC_ALL=/tmp/locale"},
  };
  for (size_t i = 0; i < std::size(foreign); ++i) {
    let_a_minute_pass();
    std::vector<std::string> variables = session;
    variables.push_back(foreign[i].variable);
    EXPECT_EQ(run_client("/usr/bin/env", started_with(variables, app, true, socket_, request)), "")
        << foreign[i].what;
    EXPECT_EQ(count_of(file_text(log_), kRejected), i + 1) << foreign[i].what;
    // Started anew, as the app starts, the variable is gone.
    EXPECT_EQ(run_client("/usr/bin/env", started_with(variables, app, false, socket_, request)),
              served)
        << foreign[i].what;
  }
  EXPECT_EQ(run_client("/usr/bin/env", started_with(session, app, true, socket_, request)), served)
      << "the session's own variables";
}

TEST_F(IpcServerTest, TheAppInAUserNamespaceOfItsOwnIsRejected) {
  if (!can_unshare("--map-root-user")) {
    GTEST_SKIP() << "cannot make a user namespace here";
  }
  fs::path app = install_client("tarnwick-app");
  const std::string request = "{\"cmd\":\"status\"}\n";
  // Its user holds every capability there, so could attach to it though it
  // is non-dumpable; it sees the agent's own mounts all the same.
  EXPECT_EQ(
      run_client("/usr/bin/unshare", {"--map-root-user", app.string(), socket_.string(), request}),
      "");
  EXPECT_EQ(count_of(file_text(log_), kRejected), 1u);
  EXPECT_EQ(exchange(app, request), "[" + request.substr(0, request.size() - 1) + "]\n");
}

TEST_F(IpcServerTest, TheAppIsRejectedWhenOthersCouldHaveChangedIt) {
  fs::path app = install_client("tarnwick-app");
  chmod(app.c_str(), 0775);
  EXPECT_EQ(exchange(app, "{\"cmd\":\"status\"}\n"), "");
  EXPECT_EQ(count_of(file_text(log_), kRejected), 1u);

  let_a_minute_pass();
  chmod(app.c_str(), 0755);
  ASSERT_EQ(chown(app.c_str(), 65534, 0), 0);
  EXPECT_EQ(exchange(app, "{\"cmd\":\"status\"}\n"), "");
  EXPECT_EQ(count_of(file_text(log_), kRejected), 2u);
}

constexpr uid_t kNobody = 65534;

// Starts `argv` as the user nobody; its output goes to /dev/null.
pid_t start_as_nobody(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& argument : argv) {
    pointers.push_back(const_cast<char*>(argument.c_str()));
  }
  pointers.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || setgroups(0, nullptr) != 0 ||
        setgid(kNobody) != 0 || setuid(kNobody) != 0) {
      _exit(127);
    }
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  return pid;
}

// The errno with which a process of nobody failed to attach to `pid` as a
// debugger, 0 when it succeeded (it then lets go at once).
int attach_as_nobody(pid_t pid) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
      _exit(255);
    }
    _exit(ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0 ? 0 : errno);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Waits until `pid` runs the program named `comm`. Between its change of
// user and that exec a child cannot be attached to by anyone (the change
// makes it non-dumpable until it runs a program), so a check made earlier
// would say nothing about the program.
bool runs_program(pid_t pid, const std::string& comm) {
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    std::string name;
    if (std::getline(std::ifstream(path), name) && name == comm)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// A server whose handler holds each request until the test lets it answer,
// so that the client waits, connected and admitted.
class HeldRequestTest : public IpcServerTest {
 protected:
  LocalLineServer::Handler handler() override {
    return [this](std::string_view line) {
      arrived_.set_value();
      answer_future_.wait();
      return std::string(line);
    };
  }

  void TearDown() override {
    answer();
    IpcServerTest::TearDown();
  }

  void answer() {
    if (!answered_) {
      answered_ = true;
      answer_.set_value();
    }
  }

  std::promise<void> arrived_;
  std::promise<void> answer_;
  std::shared_future<void> answer_future_ = answer_.get_future().share();
  bool answered_ = false;
};

TEST_F(HeldRequestTest, TheAppCannotBeAttachedToByItsOwnUser) {
  // Without the protection, a process of the same user can be attached to.
  const pid_t plain = start_as_nobody({"/bin/sleep", "60"});
  ASSERT_TRUE(runs_program(plain, "sleep"));
  const int plain_attach = attach_as_nobody(plain);
  kill(plain, SIGKILL);
  wait_for_exit(plain);
  if (plain_attach != 0) {
    GTEST_SKIP() << "this system lets no user attach to their own processes";
  }

  fs::path app = install_client("tarnwick-app");
  chmod(scratch_.path().c_str(), 0755);  // nobody reaches the socket
  const pid_t client = start_as_nobody({app.string(), socket_.string(), "request\n"});
  ASSERT_EQ(arrived_.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the app was not served";
  EXPECT_EQ(attach_as_nobody(client), EPERM);
  kill(client, SIGCONT);  // in case an attach went through and stopped it
  answer();
  const int status = wait_for_exit(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

constexpr int64_t kWallMs = 1797242400000;  // Monday 2026-12-14 10:00 UTC
constexpr char kConfig[] =
    R"({"schedule":{"wake":{"minutes":420},"bedtime":{"minutes":1380}},"permits_per_day":3,)"
    R"("permit_minutes":5,"permit_cooldown_minutes":30,"emergency_minutes":30,)"
    R"("emergency_penalty":1,"habit_penalty":true,"goals":[{"id":"read","title":"Read",)"
    R"("kind":"key","target_minutes":25,"target_count":1,"methods":["focus_session"],)"
    R"("weekdays":127}],"free_days":0,"essential_apps":[],"focus_apps":[],)"
    R"("web_allowlist":[]})";

// The app's requests end to end, as the service wires them: the request
// task with the agent's status record and the clock, and the core's command
// API on a fresh encrypted store.
class AppRequestsTest : public IpcServerTest {
 protected:
  LocalLineServer::Handler handler() override {
    fs::create_directories(scratch_ / "secrets");
    auto secrets =
        std::make_shared<SealedSecretStore>(std::make_shared<tarnwick_platform::SealedSecretFiles>(
            scratch_ / "secrets", scratch_ / "host.key"));
    auto core = open_core_service(scratch_ / "core.db", secrets);
    EXPECT_TRUE(core.has_value()) << core.error();
    clock_->set_wall_ms(kWallMs);
    clock_->set_tick_ms(3'600'000);
    clock_->set_utc_offset_minutes(60);
    return request_handler(core.value_or(nullptr), clock_, status_);
  }

  std::shared_ptr<tarnwick_platform::FakeClock> clock_ =
      std::make_shared<tarnwick_platform::FakeClock>();
  std::shared_ptr<SharedAgentStatus> status_ = std::make_shared<SharedAgentStatus>();
};

TEST_F(AppRequestsTest, TheAppCreatesAProfileAndReadsTheDaysStatus) {
  fs::path app = install_client("tarnwick-app");
  status_->set_blocked("game", kWallMs - 1000);
  EXPECT_EQ(exchange(app, "{\"cmd\":\"status\"}\n"),
            R"({"type":"status","agent":{"core":null,"blocked_app":"game",)"
            R"("blocked_at_ms":1797242399000,"grace_until_ms":null,"synced_at_ms":null}})"
            "\n");

  // Local time 11:00 (UTC+1): the day began at the 07:00 wake and ends at
  // the 23:00 bedtime; no plan yet, so the day is locked.
  status_->clear();
  std::string create =
      R"({"cmd":"create_profile","label":"PC","config":)" + std::string(kConfig) + "}\r\n";
  EXPECT_EQ(exchange(app, create + "{\"cmd\":\"status\"}\n"),
            R"({"type":"ok"})"
            "\n"
            R"({"type":"status","agent":{"core":{"state":{"state":"locked"},"permits_left":3,)"
            R"("day_start_ms":1797228000000,"next_wake_ms":1797314400000,)"
            R"("sleep_at_ms":1797285600000,"free_day":false,"needs_plan":true,"goals":[)"
            R"({"goal_id":"read","title":"Read","kind":"key","done_count":0,"target_count":1,)"
            R"("focus_minutes":0,"target_minutes":25,"completed":false}]},"blocked_app":null,)"
            R"("blocked_at_ms":null,"grace_until_ms":null,"synced_at_ms":null}})"
            "\n");

  EXPECT_EQ(exchange(app, create),
            R"({"type":"error","code":"error.protocol",)"
            R"("message":"protocol: the profile already exists","cooldown_minutes":0})"
            "\n");
  EXPECT_EQ(file_text(log_), "");
}

TEST(IpcThread, LogsWhenTheServerCannotStart) {
  ScratchDir scratch;
  fs::path socket = scratch / "agent.sock";
  auto holder = LocalLineServer::listen(
      socket, [](int) { return false; }, [](std::string_view) { return std::string(); });
  ASSERT_TRUE(holder.has_value());
  install_logger(Logger::open(scratch / "agent.log"));
  ipc_thread(socket, scratch.path(), [](std::string_view) { return std::string(); });
  install_logger(nullptr);
  std::string log = file_text(scratch / "agent.log");
  EXPECT_NE(log.find("ERROR tarnwick_agent::service: IPC server down error=another server is "
                     "listening on " +
                     socket.string() + "\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace tarnwick_agent
