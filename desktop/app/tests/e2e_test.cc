// End-to-end check of the window under Xvfb: the test shell (the app's window
// with the test page) starts on a private X display and talks to an agent
// socket served by this test.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnwick_app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kTextReply = R"({"type":"text","value":"hello from the test agent"})";
// The status of a device that belongs to no profile yet.
constexpr const char* kStatusReply =
    R"({"type":"status","agent":{"core":null,"blocked_app":null,"blocked_at_ms":null,)"
    R"("grace_until_ms":null,"synced_at_ms":null}})";

// A started program, stopped and reaped when the test is done with it.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env, int output = -1) {
    std::vector<char*> args, envp;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    for (char** e = environ; *e; ++e)
      envp.push_back(*e);
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output >= 0) {
      posix_spawn_file_actions_adddup2(&actions, output, 3);
    }
    EXPECT_EQ(::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait();
    }
  }
  // Waits for the program to end and gives its exit status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// Xvfb on a display number of its own choosing.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp"},
        std::vector<std::string>{}, ends[1]);
    ::close(ends[1]);
    char number[16] = {};
    std::size_t got = 0;
    while (got < sizeof(number) - 1) {
      ssize_t n = ::read(ends[0], number + got, 1);
      if (n <= 0 || number[got] == '\n')
        break;
      got += 1;
    }
    ::close(ends[0]);
    number[got] = '\0';
    name_ = ":" + std::string(number);
  }
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<Child> server_;
  std::string name_;
};

// An agent socket that records every request line and answers each with
// the same reply.
class TestAgent {
 public:
  explicit TestAgent(std::string reply) : reply_(std::move(reply) + "\n") {
    char folder[] = "/tmp/twk-e2e-XXXXXX";
    folder_ = ::mkdtemp(folder);
    path_ = folder_ + "/agent.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestAgent() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    std::filesystem::remove_all(folder_);
  }
  const std::string& path() const { return path_; }

  // Waits until `done` holds for the lines received, at most `limit`.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::seconds limit = 90s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(lines_); });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void serve() {
    for (;;) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0)
        return;
      std::string line;
      char c;
      while (::recv(client, &c, 1, 0) == 1 && c != '\n')
        line.push_back(c);
      ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(client);
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      changed_.notify_all();
    }
  }

  std::string reply_;
  std::string folder_, path_;
  int listener_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

std::size_t count_with(const std::vector<std::string>& lines, const std::string& part) {
  std::size_t count = 0;
  for (const auto& line : lines)
    count += line.find(part) != std::string::npos;
  return count;
}

std::string run_output(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof(buffer), pipe))
      output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

std::string screenshot(const std::string& display, const std::string& name) {
  std::filesystem::create_directories(TWK_SCREENSHOT_DIR);
  std::string shot = std::string(TWK_SCREENSHOT_DIR) + "/" + name;
  run_output("/usr/bin/import -display " + display + " -window root " + shot);
  return shot;
}

std::unique_ptr<Child> start_app(const VirtualDisplay& display, const TestAgent& agent,
                                 std::vector<std::string> args = {},
                                 std::string program = TWK_TEST_SHELL) {
  args.insert(args.begin(), program);
  return std::make_unique<Child>(
      args,
      std::vector<std::string>{"DISPLAY=" + display.name(), "TWK_TEST_AGENT_SOCKET=" + agent.path(),
                               "ASAN_OPTIONS=detect_leaks=0"});
}

class WindowEndToEndTest : public ::testing::Test {
 protected:
  std::unique_ptr<Child> start_app(std::vector<std::string> args = {}) {
    return tarnwick_app::start_app(display_, agent_, std::move(args));
  }

  VirtualDisplay display_;
  TestAgent agent_{kTextReply};
};

TEST_F(WindowEndToEndTest, ThePageReachesTheAgentAndShowsItsAnswer) {
  auto app = start_app();
  // The page's third poll reports the answer it shows.
  ASSERT_TRUE(agent_.wait_for([](auto& l) { return count_with(l, "shown=") == 1; }))
      << ::testing::PrintToString(agent_.lines());
  ASSERT_TRUE(agent_.wait_for([](auto& l) { return count_with(l, R"("cmd":"status")") >= 5; }));
  auto lines = agent_.lines();
  EXPECT_EQ(count_with(lines, R"({"cmd":"status"})"), count_with(lines, R"("cmd":"status")"));
  EXPECT_THAT(
      lines, ::testing::Contains(HasSubstr(
                 R"(shown={\"ok\":{\"type\":\"text\",\"value\":\"hello from the test agent\"}})")));
  // Object.prototype frozen before the page's script; the inline script
  // refused by the policy; the page loaded once despite its reload, new
  // window and navigation attempts.
  EXPECT_EQ(count_with(lines, "frozen=true inline=false visibility=visible"), 1u);
  EXPECT_EQ(count_with(lines, "page checks"), 1u);

  std::string shot = screenshot(display_.name(), "app-test-page.png");
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
  EXPECT_THAT(run_output("/usr/bin/xwininfo -display " + display_.name() + " -name Tarnwick 2>&1"),
              HasSubstr("IsViewable"));
}

TEST_F(WindowEndToEndTest, InTheBackgroundTheWindowStaysUnmappedWhileThePagePolls) {
  auto app = start_app({"--background"});
  ASSERT_TRUE(agent_.wait_for([](auto& l) { return count_with(l, R"("cmd":"status")") >= 3; }))
      << ::testing::PrintToString(agent_.lines());
  EXPECT_EQ(count_with(agent_.lines(), "visibility=hidden"), 1u);
  EXPECT_THAT(run_output("/usr/bin/xwininfo -display " + display_.name() + " -name Tarnwick 2>&1"),
              ::testing::Not(HasSubstr("IsViewable")));
}

TEST(EmbeddedPageTest, TheProgramsPagePollsTheAgentsStatus) {
  VirtualDisplay display;
  TestAgent agent(kStatusReply);
  auto app = start_app(display, agent, {}, TWK_PAGE_SHELL);
  ASSERT_TRUE(agent.wait_for([](auto& l) { return count_with(l, R"({"cmd":"status"})") >= 3; }))
      << ::testing::PrintToString(agent.lines());
  EXPECT_GT(std::filesystem::file_size(screenshot(display.name(), "app-embedded-page.png")), 1000u);
}

TEST(WindowStartTest, WithoutADisplayTheAppSaysWhyAndFails) {
  std::string output = run_output("env -u DISPLAY -u WAYLAND_DISPLAY ASAN_OPTIONS=detect_leaks=0 " +
                                  std::string(TWK_TEST_SHELL) + " 2>&1; echo exit=$?");
  EXPECT_THAT(output, HasSubstr("error starting the app: cannot open the display\n"));
  EXPECT_THAT(output, HasSubstr("exit=1"));
}

}  // namespace
}  // namespace tarnwick_app
