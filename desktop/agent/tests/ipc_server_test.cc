#include "desktop/agent/ipc_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "desktop/agent/logger.h"
#include "platform/file_owner.h"
#include "platform/spawn.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;
using tarnwick_platform::LocalLineServer;
using tarnwick_platform::testing_support::file_text;
using tarnwick_platform::testing_support::ScratchDir;

constexpr char kRejected[] = " WARN tarnwick_agent::ipc_server: untrusted IPC client rejected\n";

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// A running server whose install folder lies beside the test program, so
// that only root can change it when the tests run as root; the clients are
// copies of a small socket client.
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
        socket_, installed_app_admission(install_->path()),
        [](std::string_view line) { return "[" + std::string(line) + "]"; });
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

  fs::path install_client(const fs::path& relative) {
    fs::path path = install_->path() / relative;
    fs::create_directories(path.parent_path());
    fs::copy_file(TWK_TEST_CLIENT, path);
    return path;
  }

  std::string exchange(const fs::path& client, const std::string& text) {
    auto result = tarnwick_platform::run_program(client.string(), {socket_.string(), text});
    EXPECT_TRUE(result.has_value());
    return result ? result->out : "";
  }

  ScratchDir scratch_;
  fs::path socket_ = scratch_ / "run" / "agent.sock";
  fs::path log_ = scratch_ / "agent.log";
  std::optional<ScratchDir> install_;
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
    EXPECT_EQ(exchange(cases[i].client, "{\"cmd\":\"status\"}\n"), "") << cases[i].what;
    EXPECT_EQ(count_of(file_text(log_), kRejected), i + 1) << cases[i].what;
  }
}

TEST_F(IpcServerTest, TheAppIsRejectedWhenOthersCouldHaveChangedIt) {
  fs::path app = install_client("tarnwick-app");
  chmod(app.c_str(), 0775);
  EXPECT_EQ(exchange(app, "{\"cmd\":\"status\"}\n"), "");
  EXPECT_EQ(count_of(file_text(log_), kRejected), 1u);

  chmod(app.c_str(), 0755);
  ASSERT_EQ(chown(app.c_str(), 65534, 0), 0);
  EXPECT_EQ(exchange(app, "{\"cmd\":\"status\"}\n"), "");
  EXPECT_EQ(count_of(file_text(log_), kRejected), 2u);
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
