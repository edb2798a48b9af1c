/*
 * Tests the line server through real Unix sockets, along with the connecting helper and the lookup
 * of a peer's process. The fixture runs the server on a thread of its own, while the test body
 * acts as one or more clients and reads replies with a time limit. The handler's replies and its
 * record of lines show what reached it. Other tests bring the server to its limits on connections,
 * buffered input, descriptors and threads, and several then connect afresh to show that it still
 * serves.
 */
#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "platform/tests/scratch_dir.h"

namespace tarnwick_platform {
namespace {

namespace fs = std::filesystem;

// One client connection with a bounded wait on every read.
class Client {
 public:
  // A failed connection leaves an empty descriptor, so later calls on the client fail quietly;
  // tests that care ask connected().
  explicit Client(const fs::path& socket_path) {
    auto connected = connect_local(socket_path);
    connected_ = connected.has_value();
    fd_ = connected ? std::move(*connected) : UniqueFd();
    // Ten seconds without data make recv fail with EAGAIN. read_line reports that as a test
    // failure, so a silent server is not mistaken for a closed connection.
    timeval timeout{10, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }

  void send_text(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Closes the sending half alone: the server sees the end of the input, and its replies can still
  // be read.
  void finish_sending() { shutdown(fd_.get(), SHUT_WR); }

  // The next reply line; nothing once the server has closed the connection.
  std::optional<std::string> read_line() {
    for (;;) {
      // One recv can bring several replies or part of one. What follows the line feed stays in
      // buffer_ for the next call, so the socket is read just when no whole line is waiting.
      size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      char chunk[4096];
      ssize_t n = recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) {
        // A server that closes with unread input makes the kernel report a
        // reset instead of the end: both mean closed.
        EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  UniqueFd fd_;
  bool connected_ = false;
  std::string buffer_;
};

// Members are destroyed in reverse order, so the server goes before the scratch folder that holds
// its socket. socket_path_ is built from dir_ and must stay declared after it.
class LocalLineServerTest : public testing::Test {
 protected:
  // Far more than a socket buffer takes at once.
  static constexpr size_t kBigReply = 4 * 1024 * 1024;

  // The server listens before its thread starts, so a client can connect as soon as this returns,
  // even if serve() is not running yet.
  void start(
      LocalLineServer::Admission admission = [](int) { return true; },
      LineServerLimits limits = {}) {
    auto server = LocalLineServer::listen(
        socket_path_, std::move(admission), [this](std::string_view line) { return handle(line); },
        limits);
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    serving_ = std::thread([this] { EXPECT_TRUE(server_->serve().has_value()); });
  }

  // stop() has to come before join(), as serve() would not return otherwise. server_ is null when
  // a test did not call start() or listening failed.
  void TearDown() override {
    if (server_) {
      server_->stop();
      serving_.join();
    }
  }

  // Runs on the server's side while the test may call lines(), hence the lock. Short lines come
  // back in brackets; above 64 bytes the reply gives the length, so "len=65537" proves a long line
  // arrived whole.
  std::string handle(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    if (line == "big") {
      return std::string(kBigReply, 'b');
    }
    return line.size() <= 64 ? "[" + std::string(line) + "]" : "len=" + std::to_string(line.size());
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  testing_support::ScratchDir dir_;
  fs::path socket_path_ = dir_ / "run" / "agent.sock";
  std::unique_ptr<LocalLineServer> server_;
  std::thread serving_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(LocalLineServerTest, AnswersEveryLineInOrder) {
  start();
  Client client(socket_path_);
  ASSERT_TRUE(client.connected());
  // One carriage return before the line feed belongs to the line end and is dropped: "third\r\r\n"
  // keeps its first one. An empty line is a request too and gets "[]".
  client.send_text("first\nsecond\r\n\nthird\r\r\n");
  EXPECT_EQ(client.read_line(), "[first]");
  EXPECT_EQ(client.read_line(), "[second]");
  EXPECT_EQ(client.read_line(), "[]");
  EXPECT_EQ(client.read_line(), "[third\r]");
  client.send_text("last without a line end");
  // The end of the input completes a last line that has no line feed.
  client.finish_sending();
  EXPECT_EQ(client.read_line(), "[last without a line end]");
  EXPECT_EQ(client.read_line(), std::nullopt);
}

TEST_F(LocalLineServerTest, LongLinesReachTheHandlerAndTheConnectionStays) {
  start();
  Client client(socket_path_);
  client.send_text(std::string(65537, 'x') + "\nnext\n");
  EXPECT_EQ(client.read_line(), "len=65537");
  EXPECT_EQ(client.read_line(), "[next]");
}

TEST_F(LocalLineServerTest, ReadsNoMoreThanTheAllowancePerConnection) {
  start();
  Client client(socket_path_);
  // The first line takes 8 bytes with its line feed and this one the allowance less 10, which
  // leaves 2 bytes: "ta" of "tail" still counts, and the rest goes unread.
  std::string line(LocalLineServer::kInputAllowance - 10, 'a');
  // Sent from another thread, because a blocking send of this much could wait on the server while
  // the replies go unread.
  std::thread writer([&] { client.send_text("0123456\n" + line + "tail\n"); });
  EXPECT_EQ(client.read_line(), "[0123456]");
  EXPECT_EQ(client.read_line(), "len=" + std::to_string(line.size() + 2));
  EXPECT_EQ(client.read_line(), std::nullopt);
  writer.join();
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(LocalLineServerTest, AReplyLargerThanTheSocketTakesIsWrittenWholeBeforeTheNextLine) {
  start();
  Client client(socket_path_);
  client.send_text("big\nnext\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the socket fill up
  EXPECT_EQ(client.read_line(), std::string(kBigReply, 'b'));
  EXPECT_EQ(client.read_line(), "[next]");
}

TEST_F(LocalLineServerTest, InvalidUtf8EndsTheConnectionUnanswered) {
  start();
  Client client(socket_path_);
  // The byte c3 opens a two-byte sequence, but 28 is no continuation byte. The line before it is
  // answered, while the bad one and the one after it do not reach the handler.
  client.send_text("good\nbad \xc3\x28\nnever\n");
  EXPECT_EQ(client.read_line(), "[good]");
  EXPECT_EQ(client.read_line(), std::nullopt);
  EXPECT_EQ(lines(), std::vector<std::string>{"good"});

  // The bad input costs its own connection and not the server.
  Client again(socket_path_);
  again.send_text("served\n");
  EXPECT_EQ(again.read_line(), "[served]");
}

TEST_F(LocalLineServerTest, RefusedClientsAreClosedWithoutAByte) {
  std::atomic<int> refused{0};
  start([&](int) {
    ++refused;
    return false;
  });
  // The second round shows that a refusal leaves the server accepting.
  for (int i = 0; i < 2; ++i) {
    Client client(socket_path_);
    client.send_text("status\n");
    EXPECT_EQ(client.read_line(), std::nullopt);
  }
  EXPECT_EQ(refused, 2);
  EXPECT_TRUE(lines().empty());
}

TEST_F(LocalLineServerTest, ConnectionsAreServedAtTheSameTime) {
  start();
  // This connection stays open with an unfinished line; a server that took clients in turn would
  // leave the next one waiting.
  Client idle(socket_path_);
  idle.send_text("half a line");
  Client busy(socket_path_);
  busy.send_text("ping\n");
  EXPECT_EQ(busy.read_line(), "[ping]");
}

// The threads of this process.
size_t thread_count() {
  // Linux lists one entry per thread in this folder.
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), {}));
}

TEST_F(LocalLineServerTest, IdleConnectionsCostNoThread) {
  start();
  Client first(socket_path_);
  first.send_text("ping\n");
  // The first reply comes before the count, so threads the server starts by then are part of the
  // baseline.
  ASSERT_EQ(first.read_line(), "[ping]");
  const size_t threads = thread_count();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<Client>(socket_path_));
    idle.back()->send_text("half a line");
  }
  // Pending connections are accepted in order, so once this one is answered the 200 idle ones have
  // been accepted as well and the count covers them.
  Client last(socket_path_);
  last.send_text("still served\n");
  EXPECT_EQ(last.read_line(), "[still served]");
  EXPECT_EQ(thread_count(), threads);
}

// Connects clients until one is served, trying for a while: a connection
// closed by its client ends on the server's side a moment later.
bool served_soon(const fs::path& socket_path) {
  // A hundred tries with 20 ms between them allow about two seconds, plus the time the attempts
  // take.
  for (int attempt = 0; attempt < 100; ++attempt) {
    Client client(socket_path);
    client.send_text("again\n");
    if (client.read_line() == "[again]") {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(LocalLineServerTest, OverTheCapConnectionsAreRefusedAndServedAgainBelowIt) {
  start([](int) { return true; }, {.max_connections = 3});
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(socket_path_));
    held.back()->send_text("hold\n");
    // The reply proves that the connection has been admitted and occupies a place; connecting
    // alone would only put it in the queue.
    ASSERT_EQ(held.back()->read_line(), "[hold]");
  }
  Client over(socket_path_);
  over.send_text("over\n");
  EXPECT_EQ(over.read_line(), std::nullopt);

  // Destroying the client closes its socket and frees one of the three places.
  held.pop_back();
  EXPECT_TRUE(served_soon(socket_path_));
  held.front()->send_text("the held ones stay\n");
  EXPECT_EQ(held.front()->read_line(), "[the held ones stay]");
}

TEST_F(LocalLineServerTest, InputBufferedAcrossConnectionsIsBounded) {
  start([](int) { return true; }, {.max_buffered_bytes = 64 * 1024});
  Client a(socket_path_);
  Client b(socket_path_);
  // One part of 40 KiB fits under the bound of 64 KiB, while two make 80 KiB and do not.
  const std::string part(40 * 1024, 'p');
  a.send_text(part);
  b.send_text(part);
  // Together more than the bound and no line end yet: one of them must go.
  auto closed = [](Client& client) {
    char byte = 0;
    // Looks without waiting: 0 or a reset means closed, and EAGAIN means the connection is still
    // open. No reply is due before a line feed, so no data can be lost here.
    const ssize_t n = recv(client.fd(), &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  };
  Client* kept = nullptr;
  for (int i = 0; i < 500 && kept == nullptr; ++i) {
    // Whichever client was closed, the other one is kept. Which of them goes is left open, and 500
    // rounds of 10 ms give the server about five seconds.
    kept = closed(a) ? &b : closed(b) ? &a : nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(kept, nullptr) << "the server held more than its bound";
  kept->send_text("\n");
  // 40960 is the full 40 KiB, so the surviving connection lost none of its buffered input.
  EXPECT_EQ(kept->read_line(), "len=40960");
  EXPECT_TRUE(served_soon(socket_path_));
}

// Leaves this process only `spare` free descriptors for a while: the limit
// is lowered and every free number below it is taken.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    // Finds the highest descriptor in use, since the limit must lie above it.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    // The limit is one more than the highest number allowed: with 9 as the highest in use and 4
    // spare it becomes 14, which permits 10 to 13.
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
    setrlimit(RLIMIT_NOFILE, &lowered);
    // dup gives the lowest free number, so repeating it until it fails also fills gaps below the
    // highest one.
    for (int fd = dup(0); fd >= 0; fd = dup(0)) {
      taken_.emplace_back(fd);
    }
    // Closes the last `spare` of the descriptors just taken, leaving that many free. The min keeps
    // the size from going below zero when fewer were taken.
    taken_.resize(taken_.size() - std::min(taken_.size(), static_cast<size_t>(spare)));
  }
  // Gives the descriptors back and restores the saved limit, so what follows the scope can open
  // files again.
  ~DescriptorLimit() {
    taken_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<UniqueFd> taken_;
};

TEST_F(LocalLineServerTest, RunningOutOfDescriptorsPausesAcceptingInsteadOfEndingTheServer) {
  std::atomic<bool> serve_ended{false};
  auto server = LocalLineServer::listen(
      socket_path_, [](int) { return true; },
      [](std::string_view line) { return "[" + std::string(line) + "]"; },
      {.accept_pause = std::chrono::milliseconds(20)});
  ASSERT_TRUE(server.has_value()) << server.error();
  // The clients' sockets are made first: connecting takes no descriptor.
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  const auto address = unix_socket_address(socket_path_).value();
  std::thread serving;
  {
    // Four free descriptors for twenty clients: accepting has to run out, as the server needs one
    // for each connection it takes.
    DescriptorLimit limit(4);
    serving = std::thread([&] {
      (*server)->serve();
      serve_ended = true;
    });
    for (UniqueFd& client : clients) {
      // Connecting succeeds before the server accepts, because the kernel queues the connection.
      ASSERT_EQ(connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
                0);
    }
    // Long enough for about ten accept pauses of 20 ms, so a server that gave up after a failure
    // would have ended by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(serve_ended) << "the server ended when descriptors ran out";
  }
  // Closing the clients lets the server release its ends. The limit was lifted with the scope
  // above, so served_soon can open sockets of its own.
  clients.clear();
  EXPECT_TRUE(served_soon(socket_path_));
  (*server)->stop();
  serving.join();
}

// Starts a server in a child process under a user of its own whose task
// limit allows `threads` threads besides the child's own, and serves there.
// Returns the child's id; the child writes one byte to `ready` once it
// serves, or exits with 3 when the server could not start.
pid_t serve_under_task_limit(const fs::path& socket_path, rlim_t threads, int ready) {
  const pid_t child = fork();
  if (child == 0) {
    constexpr uid_t kUnusedUser = 54321;  // no other process runs as it
    // The limit counts the threads of a user together, so the child's own thread needs the extra
    // one: 0 allows no further thread, 1 allows a single one.
    const rlimit tasks{threads + 1, threads + 1};
    // The change of user comes last because it gives up the right to change the group. It is
    // needed at all because root is not held to this limit.
    if (setrlimit(RLIMIT_NPROC, &tasks) != 0 || setgid(kUnusedUser) != 0 ||
        setuid(kUnusedUser) != 0) {
      // _exit skips the exit handlers and buffered output copied from the parent by fork, so the
      // child does not act as a second test run.
      _exit(2);
    }
    auto server = LocalLineServer::listen(
        socket_path, [](int) { return true; },
        [](std::string_view line) { return "[" + std::string(line) + "]"; });
    if (!server) {
      _exit(3);
    }
    // Written after listen has succeeded, so the parent can connect once it has read the signal.
    [[maybe_unused]] ssize_t written = write(ready, "r", 1);
    (*server)->serve();
    _exit(0);
  }
  return child;
}

TEST(LocalLineServerTaskLimit, ServesWithTheThreadsItGetsAndFailsCleanlyWithNone) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a server as a user with a task limit";
  }
  testing_support::ScratchDir dir;
  fs::permissions(dir.path(), fs::perms::all);  // the limited user makes its socket here
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);

  const pid_t none = serve_under_task_limit(dir / "none" / "agent.sock", 0, ready[1]);
  int status = 0;
  // With no thread to be had, listen must report an error, and the child then exits by itself with
  // 3.
  waitpid(none, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3)
      << "a server without threads must fail, not abort: status " << status;

  const pid_t one = serve_under_task_limit(dir / "one" / "agent.sock", 1, ready[1]);
  // Waits up to ten seconds for the child's byte; connecting earlier could find no socket yet.
  pollfd started{ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&started, 1, 10'000), 1) << "the server with one thread did not start";
  Client client(dir / "one" / "agent.sock");
  client.send_text("ping\n");
  EXPECT_EQ(client.read_line(), "[ping]");
  // The child would serve on indefinitely, so it is killed and then reaped.
  kill(one, SIGKILL);
  waitpid(one, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(LocalLineServerTest, SocketIsOpenToAllInARootOnlyFolder) {
  start();
  struct stat st {};
  ASSERT_EQ(stat(socket_path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Connecting to a Unix socket on Linux needs write permission on it, so 0666 lets other users
  // in. The folder's 0755 keeps them from adding or replacing files there.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_EQ(stat(socket_path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(LocalLineServerTest, ASecondServerOnTheSamePathFails) {
  start();
  auto second = LocalLineServer::listen(
      socket_path_, [](int) { return true; }, [](std::string_view) { return std::string(); });
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("another server is listening"), std::string::npos);
  // The failed attempt must not have removed or replaced the first server's socket.
  Client client(socket_path_);
  client.send_text("still here\n");
  EXPECT_EQ(client.read_line(), "[still here]");
}

TEST_F(LocalLineServerTest, AStaleSocketIsReplacedAndOtherFilesAreLeftAlone) {
  {
    auto first = LocalLineServer::listen(
        socket_path_, [](int) { return true; }, [](std::string_view) { return std::string(); });
    ASSERT_TRUE(first.has_value());
  }
  // Destroying the first server leaves its socket file behind with nobody listening, which is the
  // stale state that start() has to clear away.
  ASSERT_TRUE(fs::exists(socket_path_));
  start();
  Client client(socket_path_);
  client.send_text("x\n");
  EXPECT_EQ(client.read_line(), "[x]");

  // A path taken by an ordinary file is refused instead, and the file must survive the attempt.
  fs::path plain = dir_ / "run" / "plain";
  fs::create_directories(plain.parent_path());
  { std::ofstream(plain) << "mine"; }
  auto refused = LocalLineServer::listen(
      plain, [](int) { return true; }, [](std::string_view) { return std::string(); });
  EXPECT_FALSE(refused.has_value());
  EXPECT_TRUE(fs::is_regular_file(plain));
}

TEST(ConnectLocal, FailsWithAReason) {
  testing_support::ScratchDir dir;
  EXPECT_EQ(connect_local(dir / "nobody.sock").error(),
            (dir / "nobody.sock").string() + ": No such file or directory");
  // A Unix socket address on Linux has room for 108 bytes of path, so 120 characters cannot fit.
  // The test is for the start of the message, as the rest may vary.
  EXPECT_EQ(
      connect_local(fs::path("/") / std::string(120, 'x')).error().rfind("socket path too long", 0),
      0u);
  EXPECT_FALSE(connect_local("").has_value());
}

TEST(PeerIdentity, NamesTheConnectingProcessAndItsExecutable) {
  // This process makes both ends, so the peer found through one of them must be the process
  // itself.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd a(fds[0]);
  UniqueFd b(fds[1]);
  auto cred = peer_credentials(a.get());
  ASSERT_TRUE(cred.has_value()) << cred.error();
  EXPECT_EQ(cred->pid, getpid());
  EXPECT_EQ(cred->uid, getuid());
  EXPECT_EQ(process_executable(cred->pid), fs::read_symlink("/proc/self/exe"));
  // No process has a negative id, so the lookup gives nothing rather than a wrong path.
  EXPECT_EQ(process_executable(-1), std::nullopt);
}

TEST(PeerIdentity, ADeletedExecutableNamesNothing) {
  testing_support::ScratchDir dir;
  fs::path copy = dir / "sleep copy";
  // A private copy can be deleted while it runs, and the space in its name checks that the path
  // comes back uncut.
  fs::copy_file("/bin/sleep", copy);
  char* argv[] = {const_cast<char*>(copy.c_str()), const_cast<char*>("3600"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, copy.c_str(), nullptr, nullptr, argv, nullptr), 0);
  EXPECT_EQ(process_executable(pid), copy);
  fs::remove(copy);
  // Linux keeps the process running and marks the link to its executable as deleted. The old path
  // no longer names what is running, so it must not be returned.
  EXPECT_EQ(process_executable(pid), std::nullopt);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace tarnwick_platform
