/*
 * Checks what can be read about the process at the other end of a Unix socket. The fixture listens
 * in a scratch folder, a Python client connects and sleeps, and the test accepts the connection
 * and builds a PeerProcess from it. Accepting is also the wait for the client: it returns once the
 * interpreter has connected, so what is read afterwards belongs to a program already past its
 * exec.
 */
#include "platform/peer_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/local_socket.h"
#include "platform/spawn.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_platform {
namespace {

namespace fs = std::filesystem;

// A Python client that connects to the socket given as its argument and
// waits, connected, until it is killed; started with `environment`, through
// `launcher` (a program and its arguments) when one is given.
class WaitingClient {
 public:
  WaitingClient(const fs::path& socket, std::vector<std::string> environment,
                std::vector<std::string> launcher = {}) {
    const std::string script =
        "import socket,sys,time\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "s.connect(sys.argv[1])\n"
        "time.sleep(600)\n";
    // The launcher's words come first, so with unshare the command is "unshare --map-root-user
    // python3 -c ...". unshare then runs Python in its own place, which keeps pid_ the id of the
    // client.
    std::vector<std::string> arguments = std::move(launcher);
    for (const std::string& argument :
         {std::string("/usr/bin/python3"), std::string("-c"), script, socket.string()}) {
      arguments.push_back(argument);
    }
    std::vector<char*> argv;
    // These pointers lead into `arguments`, which must not grow after this; the same holds for
    // `environment` below.
    for (std::string& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : environment) {
      envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
  }
  ~WaitingClient() { stop(); }

  pid_t pid() const { return pid_; }

  void stop() {
    if (pid_ > 0) {
      // SIGKILL cannot be caught, and waitpid removes the zombie, so the id is really free
      // afterwards. The -1 makes a second stop(), such as the destructor's, do nothing.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

class PeerProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    auto address = unix_socket_address(socket_);
    ASSERT_TRUE(address.has_value());
    ASSERT_TRUE(listener_.valid());
    ASSERT_EQ(bind(listener_.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address),
              0);
    // The socket listens before a client is started, so an early connect waits in the queue
    // instead of being refused.
    ASSERT_EQ(listen(listener_.get(), 4), 0);
  }

  UniqueFd accept_client() {
    return UniqueFd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  testing_support::ScratchDir scratch_;
  fs::path socket_ = scratch_ / "peer.sock";
  UniqueFd listener_{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
};

TEST_F(PeerProcessTest, ReadsTheConnectingProcess) {
  // This is the client's whole environment, with nothing inherited from the test, which is why it
  // can be compared exactly below; "EMPTY=" shows that a variable without a value is kept.
  WaitingClient client(socket_, {"LD_BIND_NOW=1", "PLAIN=1", "EMPTY="});
  ASSERT_GT(client.pid(), 0);
  UniqueFd connection = accept_client();
  ASSERT_TRUE(connection.valid());
  auto process = PeerProcess::of_socket(connection.get());
  ASSERT_TRUE(process.has_value()) << process.error();

  EXPECT_EQ(process->pid(), client.pid());
  const auto executable = process->executable();
  ASSERT_TRUE(executable.has_value());
  EXPECT_TRUE(process->runs_file(*executable));
  EXPECT_FALSE(process->runs_file("/bin/sh"));
  EXPECT_TRUE(process->shares_mount_namespace());
  EXPECT_TRUE(process->shares_user_namespace());
  EXPECT_EQ(process->tracer(), 0);
  EXPECT_EQ(process->environment(),
            (std::vector<std::string>{"LD_BIND_NOW=1", "PLAIN=1", "EMPTY="}));
  const auto mappings = process->executable_mappings();
  ASSERT_TRUE(mappings.has_value());
  EXPECT_TRUE(std::any_of(mappings->begin(), mappings->end(), [&](const auto& mapping) {
    return mapping.path == *executable && !mapping.deleted;
  }));
  EXPECT_TRUE(process->still_running());

  // Once the client is gone, nothing is read about whoever takes its number.
  client.stop();
  EXPECT_FALSE(process->still_running());
  EXPECT_EQ(process->executable(), std::nullopt);
  EXPECT_EQ(process->environment(), std::nullopt);
  EXPECT_EQ(process->executable_mappings(), std::nullopt);
  // The connection is still open on this side, but the process it names has been reaped, so a new
  // lookup has to fail as well.
  EXPECT_FALSE(PeerProcess::of_socket(connection.get()).has_value());
}

TEST_F(PeerProcessTest, AProcessInAUserNamespaceOfItsOwnIsToldApart) {
  // A trial run first, since the machine may forbid user namespaces; the client would then never
  // connect and accept would wait for good.
  const auto unshare = run_program("/usr/bin/unshare", {"--map-root-user", "/bin/true"});
  if (!unshare || !unshare->succeeded()) {
    GTEST_SKIP() << "cannot make a user namespace here";
  }
  // Its user holds every capability there, and sees the same mounts.
  WaitingClient client(socket_, {}, {"/usr/bin/unshare", "--map-root-user"});
  ASSERT_GT(client.pid(), 0);
  UniqueFd connection = accept_client();
  ASSERT_TRUE(connection.valid());
  auto process = PeerProcess::of_socket(connection.get());
  ASSERT_TRUE(process.has_value()) << process.error();
  EXPECT_FALSE(process->shares_user_namespace());
  EXPECT_TRUE(process->shares_mount_namespace());
}

}  // namespace
}  // namespace tarnwick_platform
