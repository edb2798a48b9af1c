// End-to-end check of the window under Xvfb: the test shell (the app's window
// with the test page, or with the page the program embeds) starts on a
// private X display and talks to an agent socket served by this test, with
// fixed replies or by a real core through the command API.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/api/api.h"
#include "core/log/secret_store.h"
#include "core/state/core.h"
#include "desktop/agent/tests/private_agents.h"
#include "platform/app_environment.h"
#include "platform/tests/eventually.h"
#include "platform/tests/line_server.h"

// clang-format off
// After the test framework's headers: Xlib defines macros that break them.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

extern char** environ;

namespace tarnwick_app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The goal onboarding offers first, as the page writes it.
constexpr std::string_view kReadGoal =
    R"({"id":"read-30","title":"Read","kind":"key","target_minutes":30,"target_count":1,)"
    R"("methods":["focus_session","honor_declaration"],"weekdays":127,"apps":[],"sites":[]})";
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
  pid_t pid() const { return pid_; }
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

// Xvfb on a display number of its own, chosen at random far above the low
// numbers that -displayfd scans: a server in another PID namespace keeps a
// lock file whose process this one cannot see, takes it for stale and reuses
// the number, so a crowded low range loses displays under a running test.
// -displayfd still tells when the server is ready.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> numbers(200, 899);
    for (int attempt = 0; attempt < 20 && name_.empty(); ++attempt) {
      const std::string number = std::to_string(numbers(random));
      if (!std::filesystem::exists("/tmp/.X" + number + "-lock"))
        start(number);
    }
    EXPECT_FALSE(name_.empty()) << "cannot start Xvfb";
  }
  const std::string& name() const { return name_; }

 private:
  // Starts a server on `number`; keeps it when it reports that number ready.
  void start(const std::string& number) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    auto server = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/Xvfb", ":" + number, "-displayfd", "3", "-screen", "0",
                                 "1280x800x24", "-nolisten", "tcp"},
        std::vector<std::string>{}, ends[1]);
    ::close(ends[1]);
    std::string reported;
    char c = 0;
    while (reported.size() < 16 && ::read(ends[0], &c, 1) == 1 && c != '\n')
      reported += c;
    ::close(ends[0]);
    if (reported != number)
      return;
    server_ = std::move(server);
    name_ = ":" + number;
  }

  std::unique_ptr<Child> server_;
  std::string name_;
};

// An agent socket that records every request line and answers each with
// the same reply.
class TestAgent {
 public:
  explicit TestAgent(std::string reply) : reply_(std::move(reply) + "\n") {
    server_.listen();
    server_.serve([this](int fd) {
      std::string line = tarnwick_platform::read_line(fd);
      tarnwick_platform::send_all(fd, reply_);
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      changed_.notify_all();
    });
  }
  const std::string& path() const { return server_.path(); }

  // Waits until `done` holds for the lines received, at most `limit`.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::seconds limit = 180s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(lines_); });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::string reply_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  // Last, so that it stops serving before the rest goes.
  tarnwick_platform::LineServer server_;
};

// An agent socket whose every request line gets the reply of `answer`;
// keeps every request and reply.
class RecordingAgent {
 public:
  using Answer = std::function<std::string(const std::string& request)>;
  explicit RecordingAgent(Answer answer) : answer_(std::move(answer)) {
    server_.listen();
    server_.serve([this](int fd) {
      std::string line = tarnwick_platform::read_line(fd);
      if (!line.empty() && line.back() == '\n')
        line.pop_back();
      std::string reply = answer_(line);
      tarnwick_platform::send_all(fd, reply + "\n");
      std::lock_guard lock(mutex_);
      exchanges_.emplace_back(line, reply);
      changed_.notify_all();
    });
  }
  const std::string& path() const { return server_.path(); }

  using Exchange = std::pair<std::string, std::string>;
  // Waits until some request holding `request_part` got a reply holding
  // `reply_part`, at most `limit`; that reply, or none.
  std::optional<std::string> wait_for(const std::string& request_part,
                                      const std::string& reply_part,
                                      std::chrono::seconds limit = 180s) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& [request, reply] : exchanges_)
        if (request.find(request_part) != std::string::npos &&
            reply.find(reply_part) != std::string::npos) {
          found = reply;
          return true;
        }
      return false;
    });
    return found;
  }
  // Waits until the page has sent two more status polls than it had so far.
  // Its script runs one task at a time, so by then the view it rendered
  // from the earlier replies is in place and takes input, however slowly
  // the machine runs.
  bool wait_until_settled(std::chrono::seconds limit = 180s) {
    std::unique_lock lock(mutex_);
    const std::size_t polls = status_polls();
    return changed_.wait_for(lock, limit, [&] { return status_polls() >= polls + 2; });
  }
  std::vector<Exchange> exchanges() {
    std::lock_guard lock(mutex_);
    return exchanges_;
  }
  // The last `count` exchanges as text, for the messages of failed checks.
  std::string last(std::size_t count) {
    std::lock_guard lock(mutex_);
    const auto from = exchanges_.end() - std::min(count, exchanges_.size());
    return ::testing::PrintToString(std::vector<Exchange>(from, exchanges_.end()));
  }
  // Stops serving: no answer is asked for after this.
  void stop() { server_.stop(); }

 private:
  std::size_t status_polls() const {
    return std::count_if(exchanges_.begin(), exchanges_.end(), [](const Exchange& exchange) {
      return exchange.first.find(R"("cmd":"status")") != std::string::npos;
    });
  }

  Answer answer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Exchange> exchanges_;
  // Last, so that it stops serving before the rest goes.
  tarnwick_platform::LineServer server_;
};

// The agent's request socket answered as the agent answers it: a real core,
// in a folder of the test's own, through the command API at the wall clock's
// time (UTC, so the page must run with TZ=UTC). Keeps every request and reply.
class CoreAgent {
 public:
  CoreAgent() {
    std::string folder = (std::filesystem::temp_directory_path() / "twk-e2e-XXXXXX").string();
    EXPECT_NE(::mkdtemp(folder.data()), nullptr);
    folder_ = folder;
    auto core = tarnwick_core::open_core(folder_ / "core.db",
                                         std::make_shared<tarnwick_core::MemorySecretStore>());
    EXPECT_TRUE(core.has_value());
    core_ = core ? *core : nullptr;
    socket_ = std::make_unique<RecordingAgent>(
        [this](const std::string& request) { return call(request); });
  }
  ~CoreAgent() {
    socket_->stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const std::string& path() const { return socket_->path(); }

  static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // The core's reply to `request`, sent as the page would send it.
  std::string call(const std::string& request) {
    return tarnwick_core::handle_request(core_, now_ms(), 0, tarnwick_core::AgentStatus{}, request);
  }

  bool wait_for(const std::string& request_part, const std::string& reply_part) {
    return socket_->wait_for(request_part, reply_part).has_value();
  }
  bool wait_until_settled() { return socket_->wait_until_settled(); }
  std::vector<RecordingAgent::Exchange> exchanges() { return socket_->exchanges(); }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<tarnwick_core::Core> core_;
  std::unique_ptr<RecordingAgent> socket_;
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

// Looks at the app's top-level window ("Tarnwick") on the display as an X
// client would; no window manager runs there.
class AppWindowProbe {
 public:
  explicit AppWindowProbe(const std::string& display) : x_(XOpenDisplay(display.c_str())) {}
  ~AppWindowProbe() {
    if (x_)
      XCloseDisplay(x_);
  }

  // Whether the window exists and is mapped.
  bool viewable() {
    XWindowAttributes attributes{};
    Window window = find();
    return window && XGetWindowAttributes(x_, window, &attributes) &&
           attributes.map_state == IsViewable;
  }

  // Asks the window to close, as a window manager's close button does.
  void request_close() {
    Window window = find();
    ASSERT_NE(window, 0u);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, window, False, NoEventMask, &event);
    XFlush(x_);
  }

 private:
  Window find() {
    Window root = 0, parent = 0, *children = nullptr, found = 0;
    unsigned int count = 0;
    if (!x_ || !XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count))
      return 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(x_, children[i], &name) && name) {
        if (std::string(name) == "Tarnwick")
          found = children[i];
        XFree(name);
      }
    }
    if (children)
      XFree(children);
    return found;
  }

  Display* x_;
};

// A user's keyboard and mouse on the display, through the XTEST extension.
class FakeUser {
 public:
  explicit FakeUser(const std::string& display) : x_(XOpenDisplay(display.c_str())) {}
  ~FakeUser() {
    if (x_)
      XCloseDisplay(x_);
  }
  void click(int x, int y) {
    XTestFakeMotionEvent(x_, 0, x, y, CurrentTime);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    settle();
  }
  void press(KeySym key, bool shift = false) {
    KeyCode shift_code = XKeysymToKeycode(x_, XK_Shift_L);
    if (shift)
      XTestFakeKeyEvent(x_, shift_code, True, CurrentTime);
    KeyCode code = XKeysymToKeycode(x_, key);
    XTestFakeKeyEvent(x_, code, True, CurrentTime);
    XTestFakeKeyEvent(x_, code, False, CurrentTime);
    if (shift)
      XTestFakeKeyEvent(x_, shift_code, False, CurrentTime);
    settle();
  }
  void type_digits(const std::string& digits) {
    for (char digit : digits)
      press(XK_0 + (digit - '0'));
  }

 private:
  void settle() {
    XFlush(x_);
    std::this_thread::sleep_for(150ms);
  }
  Display* x_;
};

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
  ASSERT_TRUE(agent_.wait_for([](auto& l) { return count_with(l, "page checks") >= 1; }));
  auto lines = agent_.lines();
  EXPECT_EQ(count_with(lines, R"({"cmd":"status"})"), count_with(lines, R"("cmd":"status")"));
  EXPECT_THAT(
      lines, ::testing::Contains(HasSubstr(
                 R"(shown={\"ok\":{\"type\":\"text\",\"value\":\"hello from the test agent\"}})")));
  // Object.prototype frozen before the page's script; the inline script
  // refused by the policy, and so is a request to any path of the page's
  // origin but the commands'; the page loaded once despite its reload, new
  // window and navigation attempts.
  EXPECT_EQ(count_with(lines, "frozen=true inline=false visibility=visible other=refused"), 1u);
  EXPECT_EQ(count_with(lines, "page checks"), 1u);

  std::string shot = screenshot(display_.name(), "app-test-page.png");
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
  EXPECT_TRUE(AppWindowProbe(display_.name()).viewable());
}

TEST_F(WindowEndToEndTest, InTheBackgroundTheWindowStaysUnmappedWhileThePagePolls) {
  auto app = start_app({"--background"});
  ASSERT_TRUE(agent_.wait_for([](auto& l) { return count_with(l, R"("cmd":"status")") >= 3; }))
      << ::testing::PrintToString(agent_.lines());
  EXPECT_EQ(count_with(agent_.lines(), "visibility=hidden"), 1u);
  EXPECT_FALSE(AppWindowProbe(display_.name()).viewable());
}

TEST_F(WindowEndToEndTest, ClosingHidesTheWindowAndThePageKeepsPolling) {
  auto app = start_app();
  ASSERT_TRUE(agent_.wait_for([](auto& l) { return count_with(l, R"("cmd":"status")") >= 1; }));
  AppWindowProbe probe(display_.name());
  ASSERT_TRUE(probe.viewable());
  probe.request_close();
  for (int i = 0; i < 100 && probe.viewable(); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(probe.viewable());
  std::size_t before = count_with(agent_.lines(), R"("cmd":"status")");
  EXPECT_TRUE(
      agent_.wait_for([&](auto& l) { return count_with(l, R"("cmd":"status")") >= before + 2; }));
  EXPECT_EQ(count_with(agent_.lines(), "page checks"), 1u);
}

TEST(EmbeddedPageTest, TheProgramsPagePollsTheAgentsStatus) {
  VirtualDisplay display;
  TestAgent agent(kStatusReply);
  auto app = start_app(display, agent, {}, TWK_PAGE_SHELL);
  ASSERT_TRUE(agent.wait_for([](auto& l) { return count_with(l, R"({"cmd":"status"})") >= 3; }))
      << ::testing::PrintToString(agent.lines());
  EXPECT_GT(std::filesystem::file_size(screenshot(display.name(), "app-embedded-page.png")), 1000u);
}

// The first request of each kind that onboarding sends, with the schedule
// laid around the current time so that the day is under way and locked.
std::string onboarding_profile() {
  int64_t minute_of_day = CoreAgent::now_ms() / 60'000 % 1'440;
  int64_t wake = (minute_of_day + 1'440 - 120) % 1'440;
  int64_t bedtime = (minute_of_day + 600) % 1'440;
  return R"({"cmd":"create_profile","label":"Desk PC","config":{"schedule":{"wake":{"minutes":)" +
         std::to_string(wake) + R"(},"bedtime":{"minutes":)" + std::to_string(bedtime) +
         R"(}},"permits_per_day":3,"permit_minutes":5,"permit_cooldown_minutes":60,)"
         R"("emergency_minutes":15,"emergency_penalty":1,"habit_penalty":true,"goals":[)" +
         std::string(kReadGoal) +
         R"(],"free_days":0,"essential_apps":[],"focus_apps":[],"web_allowlist":[]}})";
}

TEST(RealAgentTest, SettingsOpensAndUnlocksWithThePinSetAtOnboarding) {
  CoreAgent agent;
  // What onboarding sends for a profile protected by a PIN, then the day's plan.
  ASSERT_EQ(agent.call(onboarding_profile()), R"({"type":"ok"})");
  ASSERT_EQ(agent.call(R"({"cmd":"set_secret","factor":"pin","secret":"480273"})"),
            R"({"type":"ok"})");
  ASSERT_EQ(agent.call(R"({"cmd":"plan_day","goals":[)" + std::string(kReadGoal) + "]}"),
            R"({"type":"ok"})");
  // Setting the PIN unlocked this computer for a while; that while is over.
  ASSERT_EQ(agent.call(R"({"cmd":"lock_settings"})"), R"({"type":"ok"})");

  VirtualDisplay display;
  auto app = std::make_unique<Child>(
      std::vector<std::string>{TWK_PAGE_SHELL},
      std::vector<std::string>{"DISPLAY=" + display.name(), "TWK_TEST_AGENT_SOCKET=" + agent.path(),
                               "TZ=UTC", "LANG=en_US.UTF-8", "ASAN_OPTIONS=detect_leaks=0"});
  // Home is up once the page has read today's goals and the configuration.
  ASSERT_TRUE(agent.wait_for(R"("cmd":"active_config")", R"("type":"config")"))
      << ::testing::PrintToString(agent.exchanges());
  ASSERT_TRUE(agent.wait_until_settled());
  screenshot(display.name(), "app-real-agent-home.png");

  FakeUser user(display.name());
  // A click on the day's heading, then one step back in the focus order:
  // the last navigation item, Settings.
  user.click(300, 70);
  user.press(XK_Tab, /*shift=*/true);
  user.press(XK_Return);
  ASSERT_TRUE(agent.wait_for(R"("cmd":"auth_state")", R"("unlocked":false)"))
      << ::testing::PrintToString(agent.exchanges());
  ASSERT_TRUE(agent.wait_until_settled());
  screenshot(display.name(), "app-real-agent-settings.png");

  // The view's heading, then the next stop: the PIN box.
  user.click(240, 104);
  user.press(XK_Tab);
  user.type_digits("480273");
  user.press(XK_Tab);
  user.press(XK_Return);
  EXPECT_TRUE(agent.wait_for(R"("cmd":"authorize_local")", R"({"type":"ok"})"))
      << ::testing::PrintToString(agent.exchanges());
  EXPECT_TRUE(agent.wait_for(R"("cmd":"auth_state")", R"("unlocked":true)"))
      << ::testing::PrintToString(agent.exchanges());
  EXPECT_TRUE(agent.wait_until_settled());
  screenshot(display.name(), "app-real-agent-unlocked.png");
}

// The text of the first QR code in a picture, or empty when none is read.
std::string read_qr(const std::string& picture) {
  return tarnwick_agent::testing_support::program_output("/usr/bin/zbarimg",
                                                         {"--quiet", "--raw", picture});
}

// The text of the QR code on the display once it is `expected`, or the last
// text read when it never was within `limit`: the window draws a reply some
// time after the page got it, later on a busy machine.
std::string shown_qr(const std::string& display, const std::string& name,
                     const std::string& expected, std::chrono::seconds limit = 90s) {
  return tarnwick_agent::testing_support::poll_until(
      limit, [&] { return read_qr(screenshot(display, name)); },
      [&](const std::string& text) { return text == expected; });
}

// A relay from the window to a real agent that forwards the first of each of
// the page's periodic reads and answers the later ones with the agent's
// reply to the first. Each forwarded request runs two programs in the agent's
// namespaces; the page starts three reads a second whatever the replies
// take, so on a busy machine forwarding them all queues ever more requests
// ahead of the ones under test.
class PollCache {
 public:
  using Forward = std::function<std::string(const std::string& request)>;
  explicit PollCache(Forward forward) : forward_(std::move(forward)) {}

  std::string answer(const std::string& request) {
    const std::string command = command_of(request);
    if (!is_periodic_read(command))
      return forward_(request);
    std::lock_guard lock(mutex_);
    auto known = replies_.find(command);
    if (known == replies_.end())
      known = replies_.emplace(command, forward_(request)).first;
    return known->second;
  }

 private:
  static std::string command_of(const std::string& request) {
    const auto parsed = nlohmann::json::parse(request, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string())
      return {};
    return parsed["cmd"].get<std::string>();
  }
  static bool is_periodic_read(const std::string& command) {
    return command == "status" || command == "today_goals" || command == "my_role" ||
           command == "devices_seen";
  }

  Forward forward_;
  std::mutex mutex_;
  std::map<std::string, std::string> replies_;
};

// The pair view against two real agents on a network of the test's own: the
// window talks to the inviting agent, whose offer it shows as a QR code; a
// second agent joins with that offer, and the window then shows the number
// that the join gave.
TEST(RealAgentsTest, ThePairViewShowsTheOfferAsQrThenTheNumberOfTheJoin) {
  using tarnwick_agent::testing_support::AgentInstall;
  using tarnwick_agent::testing_support::all_day_profile;
  using tarnwick_agent::testing_support::join_request;
  using tarnwick_agent::testing_support::PrivateAgent;
  using tarnwick_agent::testing_support::text_value;
  using tarnwick_platform::testing_support::VethPair;
  VethPair network("pair", 93);
  if (!network.failure().empty())
    GTEST_SKIP() << network.failure();
  AgentInstall install;
  if (!install.failure().empty())
    GTEST_SKIP() << install.failure();
  PrivateAgent inviter(install, network.netns(0));
  PrivateAgent joiner(install, network.netns(1));
  for (auto* agent : {&inviter, &joiner}) {
    const auto start = agent->wait_until_serving(120s);
    if (start == PrivateAgent::Start::kRefused)
      GTEST_SKIP() << "cannot make PID and mount namespaces here";
    ASSERT_EQ(start, PrivateAgent::Start::kServing) << agent->log();
  }
  // Every day free: the agent's shield stays away.
  ASSERT_EQ(inviter.request(all_day_profile(127)), R"({"type":"ok"})") << inviter.log();

  PollCache polls([&](const std::string& request) { return inviter.request(request); });
  RecordingAgent relay([&](const std::string& request) { return polls.answer(request); });
  VirtualDisplay display;
  auto app = std::make_unique<Child>(
      std::vector<std::string>{TWK_PAGE_SHELL},
      std::vector<std::string>{"DISPLAY=" + display.name(), "TWK_TEST_AGENT_SOCKET=" + relay.path(),
                               "TZ=UTC", "LANG=en_US.UTF-8", "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_TRUE(relay.wait_for(R"("cmd":"active_config")", R"("type":"config")")) << relay.last(6);
  ASSERT_TRUE(relay.wait_until_settled()) << relay.last(6);

  // A click on the day's heading, then two steps back in the focus order:
  // past Settings to "Pair a device".
  FakeUser user(display.name());
  user.click(300, 70);
  user.press(XK_Tab, /*shift=*/true);
  user.press(XK_Tab, /*shift=*/true);
  user.press(XK_Return);
  auto offer = relay.wait_for(R"("cmd":"pairing_offer")", "");
  ASSERT_TRUE(offer) << relay.last(6);
  ASSERT_THAT(*offer, HasSubstr(R"("type":"text")"));
  const std::string offer_text = text_value(*offer);
  // The view polls once its QR code is drawn.
  ASSERT_TRUE(relay.wait_for(R"("cmd":"pairing_poll")", R"("value":null)")) << relay.last(6);
  EXPECT_EQ(shown_qr(display.name(), "app-pair-offer.png", offer_text), offer_text);

  // The other device reads the offer and joins: the window shows its number.
  const std::string digits = text_value(joiner.request(join_request(offer_text, "Laptop")));
  ASSERT_EQ(digits.size(), 6u) << joiner.log();
  EXPECT_TRUE(relay.wait_for(R"("cmd":"pairing_poll")", R"("value":")" + digits + R"(")"))
      << relay.last(6);
  EXPECT_EQ(shown_qr(display.name(), "app-pair-number.png", ""), "")
      << "the comparison replaces the QR code";

  // "Yes, they match" confirms on the inviting agent.
  user.click(307, 271);
  EXPECT_TRUE(relay.wait_for(R"("cmd":"pairing_confirm")", R"({"type":"ok"})")) << relay.last(6);
  EXPECT_THAT(inviter.request(R"({"cmd":"members"})"), HasSubstr(R"("label":"Laptop")"));
}

// Names the X settings "Gtk/Modules" (the desktop's "gtk-modules") on a
// display, as a desktop's settings manager does: holds the XSETTINGS
// selection of its first screen until it goes.
class XSettingsOwner {
 public:
  XSettingsOwner(const std::string& display, const std::string& modules)
      : x_(XOpenDisplay(display.c_str())) {
    if (!x_)
      return;
    const Window root = DefaultRootWindow(x_);
    const Window owner = XCreateSimpleWindow(x_, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(x_, "_XSETTINGS_S0", False);
    const Atom settings = XInternAtom(x_, "_XSETTINGS_SETTINGS", False);
    const std::string table = settings_table("Gtk/Modules", modules);
    XChangeProperty(x_, owner, settings, settings, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(table.data()),
                    static_cast<int>(table.size()));
    XSetSelectionOwner(x_, selection, owner, CurrentTime);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = root;
    event.xclient.message_type = XInternAtom(x_, "MANAGER", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = static_cast<long>(selection);
    event.xclient.data.l[2] = static_cast<long>(owner);
    XSendEvent(x_, root, False, StructureNotifyMask, &event);
    XSync(x_, False);
  }
  ~XSettingsOwner() {
    if (x_)
      XCloseDisplay(x_);
  }

 private:
  // One string setting in the XSETTINGS wire form, least significant byte
  // first: the header (byte order, serial, count), then the setting (type
  // 1, its name and value each padded to four bytes).
  static std::string settings_table(const std::string& name, const std::string& value) {
    std::string table;
    const auto number = [&](uint32_t n, std::size_t bytes) {
      for (std::size_t i = 0; i < bytes; ++i)
        table += static_cast<char>(n >> (8 * i) & 0xff);
    };
    const auto padded = [&](const std::string& text) {
      table += text;
      table.append((4 - text.size() % 4) % 4, '\0');
    };
    number(LSBFirst, 4);
    number(1, 4);
    number(1, 4);
    number(1, 2);
    number(static_cast<uint32_t>(name.size()), 2);
    padded(name);
    number(0, 4);
    number(static_cast<uint32_t>(value.size()), 4);
    padded(value);
    return table;
  }

  Display* x_;
};

// A loopback port that nothing listens on as this test starts.
int unused_port() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(probe);
  return ntohs(address.sin_port);
}

bool listens(int port) {
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected =
      ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(client);
  return connected;
}

// The entries of the environment that `pid` runs with since its start.
std::vector<std::string> starting_environment(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> entries;
  std::string entry;
  while (std::getline(file, entry, '\0'))
    entries.push_back(entry);
  return entries;
}

// The installed app's program itself, started by its user in a session
// whose variables, settings and desktop try to load code into it or open its
// page to a debugger: none of it takes.
class AppStartTest : public ::testing::Test {
 protected:
  AppStartTest() {
    std::string folder = (std::filesystem::temp_directory_path() / "twk-start-XXXXXX").string();
    EXPECT_NE(::mkdtemp(folder.data()), nullptr);
    home_ = folder;
  }
  ~AppStartTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  // A copy of the test module, for one way of naming it.
  std::string module(const std::string& name) {
    const auto path = home_ / ("lib" + name + ".so");
    std::filesystem::copy_file(TWK_TEST_MODULE, path);
    return path.string();
  }
  // Whether the app's own process loaded `module`. WebKit's web processes
  // may (they start GTK on the display, and read its X settings): they are
  // the user's own processes, outside what the agent trusts.
  static bool ran_in_app(const std::string& module) {
    std::ifstream programs(module + ".ran");
    std::string program;
    while (std::getline(programs, program))
      if (program == TWK_APP_PROGRAM)
        return true;
    return false;
  }

  // Starts the app and waits until its window shows, by then GTK and the
  // web view have read every setting they start from.
  std::unique_ptr<Child> start(std::vector<std::string> arguments,
                               std::vector<std::string> variables) {
    arguments.insert(arguments.begin(), TWK_APP_PROGRAM);
    variables.push_back("DISPLAY=" + display_.name());
    variables.push_back("HOME=" + home_.string());
    variables.push_back("XDG_CONFIG_HOME=" + (home_ / ".config").string());
    variables.push_back("ASAN_OPTIONS=detect_leaks=0");
    auto app = std::make_unique<Child>(arguments, variables);
    AppWindowProbe probe(display_.name());
    EXPECT_TRUE(
        tarnwick_platform::testing_support::eventually([&] { return probe.viewable(); }, 180s))
        << "the app's window never showed";
    return app;
  }

  VirtualDisplay display_;
  std::filesystem::path home_;
};

TEST_F(AppStartTest, NoModuleTheUserNamesIsLoaded) {
  const std::string by_variable = module("variable");
  const std::string by_gtk3_variable = module("gtk3-variable");
  const std::string by_settings_file = module("settings-file");
  const std::string by_argument = module("argument");
  std::filesystem::create_directories(home_ / ".config" / "gtk-3.0");
  std::ofstream(home_ / ".config" / "gtk-3.0" / "settings.ini")
      << "[Settings]\ngtk-modules=" << by_settings_file << "\n";

  auto app = start({"--gtk-module=" + by_argument},
                   {"GTK_MODULES=" + by_variable, "GTK3_MODULES=" + by_gtk3_variable});
  EXPECT_FALSE(ran_in_app(by_variable)) << "GTK_MODULES";
  EXPECT_FALSE(ran_in_app(by_gtk3_variable)) << "GTK3_MODULES";
  EXPECT_FALSE(ran_in_app(by_settings_file)) << "gtk-modules in settings.ini";
  EXPECT_FALSE(ran_in_app(by_argument)) << "--gtk-module";
}

// On its own: the desktop's X settings outrank settings.ini.
TEST_F(AppStartTest, NoModuleTheDesktopsSettingsNameIsLoaded) {
  const std::string by_desktop = module("desktop");
  XSettingsOwner desktop(display_.name(), by_desktop);
  auto app = start({}, {});
  EXPECT_FALSE(ran_in_app(by_desktop)) << "Gtk/Modules in the desktop's X settings";
}

TEST_F(AppStartTest, NoInspectorListensAndOnlyTheKeptVariablesShow) {
  const int http_port = unused_port();
  const int port = unused_port();
  auto app = start({}, {"WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(http_port),
                        "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(port),
                        "GIO_EXTRA_MODULES=" + home_.string(), "LANG=C.UTF-8"});
  EXPECT_FALSE(listens(http_port)) << "WEBKIT_INSPECTOR_HTTP_SERVER";
  EXPECT_FALSE(listens(port)) << "WEBKIT_INSPECTOR_SERVER";
  // The test's own environment, the rest of the app's, may hold more kept
  // variables.
  const auto environment = starting_environment(app->pid());
  for (const std::string& entry : environment)
    EXPECT_TRUE(tarnwick_platform::is_kept_variable(entry)) << entry;
  for (const char* name : {"DISPLAY=", "HOME=", "LANG="})
    EXPECT_THAT(environment, ::testing::Contains(::testing::StartsWith(name)));
}

TEST(WindowStartTest, WithoutADisplayTheAppSaysWhyAndFails) {
  std::string output = run_output("env -u DISPLAY -u WAYLAND_DISPLAY ASAN_OPTIONS=detect_leaks=0 " +
                                  std::string(TWK_TEST_SHELL) + " 2>&1; echo exit=$?");
  EXPECT_THAT(output, HasSubstr("error starting the app: cannot open the display\n"));
  EXPECT_THAT(output, HasSubstr("exit=1"));
}

}  // namespace
}  // namespace tarnwick_app
