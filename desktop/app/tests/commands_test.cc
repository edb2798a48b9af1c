/*
 * Drives the command dispatcher as the page does, with JSON messages in and JSON answers out, each
 * either an "ok" or an "err" object. CommandsTest puts recording callbacks behind the dispatcher,
 * so a test can check both the answer and what reached a service. CommandsOnAgentSocketTest keeps
 * the app's own agent relay and completion report and records the lines that arrive at a socket.
 * Both replace the verifier, the screen lock and the window.
 */
#include "desktop/app/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/records/config.h"
#include "desktop/app/relay.h"
#include "desktop/app/services.h"
#include "platform/tests/line_server.h"

namespace tarnwick_app {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Notes each call as a word, with the flag folded into it, so one list shows the order of the
// calls and their arguments.
class RecordingWindow : public WindowControl {
 public:
  void show() override { calls.push_back("show"); }
  void focus() override { calls.push_back("focus"); }
  void set_fullscreen(bool on) override { calls.push_back(on ? "fullscreen" : "windowed"); }
  void set_always_on_top(bool on) override { calls.push_back(on ? "on top" : "not on top"); }
  std::vector<std::string> calls;
};

// Sends one message and waits for its answer.
std::string call_and_wait(CommandDispatcher& dispatcher, const std::string& message) {
  // A promise cannot be copied; behind a shared pointer the lambda that holds it can be, and the
  // promise lives as long as any copy of the callback.
  auto answer = std::make_shared<std::promise<std::string>>();
  auto answered = answer->get_future();
  dispatcher.handle_message(message, [answer](std::string text) { answer->set_value(text); });
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready) << message;
  return answered.get();
}

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() : dispatcher_(services()) {}

  CommandServices services() {
    CommandServices services;
    services.agent =
        [this](const nlohmann::json& request) -> tl::expected<std::string, std::string> {
      std::lock_guard lock(mutex_);
      requests_.push_back(request.dump());
      // The one command that plays a failed connection; any other request is answered with ok.
      if (request.value("cmd", "") == "unreachable") {
        return tl::unexpected(std::string("the service does not answer: refused"));
      }
      return std::string(R"({"type":"ok"})");
    };
    services.verifier_setup = [this]() -> tl::expected<VerifierSetup, std::string> {
      std::lock_guard lock(mutex_);
      // Counted so that a test can show that refused arguments never got as far as the setup.
      ++setups_;
      VerifierSetup setup;
      setup.verifier = TWK_STAND_IN_VERIFIER;
      return setup;
    };
    services.report_completion = [this](const Completion& completion) {
      std::lock_guard lock(mutex_);
      reports_.push_back(completion);
      return tl::expected<void, std::string>();
    };
    services.lock_screen = [this] { ++locks_; };
    services.window = &window_;
    return services;
  }

  std::string call(const std::string& message) { return call_and_wait(dispatcher_, message); }

  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<Completion> reports_;
  int setups_ = 0;
  int locks_ = 0;
  RecordingWindow window_;
  // Declared last: services() takes the address of window_ and its callbacks use the members
  // above, so those must be built before the dispatcher and destroyed after it.
  CommandDispatcher dispatcher_;
};

TEST_F(CommandsTest, OnlyTheKnownNamesAreHandled) {
  // Names are matched exactly: a change of case, a trailing space or an empty name is already
  // unknown. The answer repeats the name as it was sent.
  for (const char* name : {"Agent", "agent ", "qr_SVG", "exit", "window_close", "window_set_size",
                           "invoke_handler", ""}) {
    EXPECT_EQ(call(R"({"cmd":")" + std::string(name) + R"(","args":{}})"),
              R"({"err":"unknown command `)" + std::string(name) + R"(`"})");
  }
  EXPECT_TRUE(requests_.empty());
}

TEST_F(CommandsTest, MalformedMessagesAreRefused) {
  // In order: empty text, text that is not JSON, a message that is not an object, a missing
  // command, a command that is not a string, and arguments that are not an object.
  for (const char* message : {"", "not json", "[]", R"({"args":{}})", R"({"cmd":5})",
                              R"({"cmd":"lock_screen","args":[]})"}) {
    EXPECT_THAT(call(message), StartsWith(R"({"err":")")) << message;
  }
  // The last message names a real command, so its bad arguments must be refused before the lock
  // runs.
  EXPECT_EQ(locks_, 0);
}

TEST_F(CommandsTest, QrSvgAnswersTheDocumentAsAString) {
  auto answer = nlohmann::json::parse(call(R"({"cmd":"qr_svg","args":{"text":"hello"}})"));
  EXPECT_THAT(answer["ok"].get<std::string>(), StartsWith("<?xml version=\"1.0\""));
  // One byte above kMaxQrTextBytes (2048).
  EXPECT_EQ(call(R"({"cmd":"qr_svg","args":{"text":")" + std::string(2049, 'a') + "\"}}"),
            R"({"err":"error.too_large"})");
  EXPECT_EQ(call(R"({"cmd":"qr_svg","args":{"text":1}})"),
            R"({"err":"invalid args `text` for command `qr_svg`: expected a string"})");
}

TEST_F(CommandsTest, InlineCommandsAnswerNull) {
  EXPECT_EQ(call(R"({"cmd":"lock_screen","args":{}})"), R"({"ok":null})");
  // The arguments may be left out for a command that takes none.
  EXPECT_EQ(call(R"({"cmd":"lock_screen"})"), R"({"ok":null})");
  EXPECT_EQ(locks_, 2);
  // Stopping is not an error when no verification runs, nor when it is repeated.
  EXPECT_EQ(call(R"({"cmd":"stop_verification","args":{}})"), R"({"ok":null})");
  EXPECT_EQ(call(R"({"cmd":"stop_verification","args":{}})"), R"({"ok":null})");
}

TEST_F(CommandsTest, WindowOperationsReachTheWindow) {
  EXPECT_EQ(call(R"({"cmd":"window_show","args":{}})"), R"({"ok":null})");
  EXPECT_EQ(call(R"({"cmd":"window_set_focus","args":{}})"), R"({"ok":null})");
  EXPECT_EQ(call(R"({"cmd":"window_set_fullscreen","args":{"on":true}})"), R"({"ok":null})");
  EXPECT_EQ(call(R"({"cmd":"window_set_always_on_top","args":{"on":false}})"), R"({"ok":null})");
  EXPECT_EQ(
      call(R"({"cmd":"window_set_fullscreen","args":{"on":"yes"}})"),
      R"({"err":"invalid args `on` for command `window_set_fullscreen`: expected a boolean"})");
  // Four entries for five messages: the call with "yes" was refused before it reached the window.
  EXPECT_THAT(window_.calls, ElementsAre("show", "focus", "fullscreen", "not on top"));
}

TEST_F(CommandsTest, AgentRelaysTheRequestAndItsAnswer) {
  EXPECT_EQ(call(R"({"cmd":"agent","args":{"request":{"cmd":"status"}}})"),
            R"({"ok":{"type":"ok"}})");
  EXPECT_EQ(call(R"({"cmd":"agent","args":{"request":{"cmd":"unreachable"}}})"),
            R"({"err":"the service does not answer: refused"})");
  EXPECT_EQ(call(R"({"cmd":"agent","args":{}})"),
            R"({"err":"invalid args `request` for command `agent`: missing"})");
  // The callback gets the inner request object without its wrapper, and the message that lacks one
  // does not reach it.
  EXPECT_THAT(requests_, ElementsAre(R"({"cmd":"status"})", R"({"cmd":"unreachable"})"));
}

TEST_F(CommandsTest, VerifyOnPcChecksItsArgumentsBeforeAnythingStarts) {
  // Below the range, above it (70000 is more than 65535), a fraction, and a number given as a
  // string.
  for (const char* target : {"-1", "70000", "1.5", "\"5\""}) {
    EXPECT_EQ(call(R"({"cmd":"verify_on_pc","args":{"goalId":"g","method":"pose_reps",)"
                   R"("targetMinutes":)" +
                   std::string(target) + "}}"),
              R"({"err":"invalid args `targetMinutes` for command `verify_on_pc`: )"
              R"(expected an integer from 0 to 65535"})");
  }
  EXPECT_EQ(call(R"({"cmd":"verify_on_pc","args":{"method":"pose_reps","targetMinutes":1}})"),
            R"({"err":"invalid args `goalId` for command `verify_on_pc`: missing"})");
  EXPECT_EQ(setups_, 0);
}

TEST_F(CommandsTest, VerifyOnPcRunsTheVerifierAndReports) {
  EXPECT_EQ(call(R"({"cmd":"verify_on_pc","args":{"goalId":"read-1","method":"reading_presence",)"
                 R"("targetMinutes":30}})"),
            R"({"ok":true})");
  // A check that is not approved is an ok answer of false, not an error.
  EXPECT_EQ(call(R"({"cmd":"verify_on_pc","args":{"goalId":"denied","method":"pose_reps",)"
                 R"("targetMinutes":0}})"),
            R"({"ok":false})");
  // Method names are matched by their exact spelling, so this one cannot be verified.
  EXPECT_EQ(call(R"({"cmd":"verify_on_pc","args":{"goalId":"g","method":"PoseReps",)"
                 R"("targetMinutes":0}})"),
            R"({"err":"verify.unavailable"})");
  // Three calls but one report: neither the denied check nor the failed one is reported.
  EXPECT_THAT(reports_, ElementsAre(Completion{"read-1", "reading_presence", 100, 30}));
}

// The dispatcher with the program's own services, on an agent socket served
// by the test that records every line and accepts it.
class CommandsOnAgentSocketTest : public ::testing::Test {
 protected:
  CommandsOnAgentSocketTest() {
    server_.listen();
    server_.serve([this](int fd) {
      std::string line = tarnwick_platform::read_line(fd);
      // The reply leaves before the line is recorded, so an answered call does not yet mean that
      // its line is in lines_.
      tarnwick_platform::send_all(fd, "{\"type\":\"ok\"}\n");
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }

  CommandServices services() {
    tarnwick_platform::AgentSocket socket;
    socket.path = server_.path();
    // The test itself serves the socket, so the server's expected user is the test's own.
    socket.server_uid = ::getuid();
    CommandServices services = app_services(socket);
    services.verifier_setup = []() -> tl::expected<VerifierSetup, std::string> {
      VerifierSetup setup;
      setup.verifier = TWK_STAND_IN_VERIFIER;
      return setup;
    };
    // Replaces the real lock, so that no test can lock the session it runs in.
    services.lock_screen = [] {};
    services.window = &window_;
    return services;
  }

  std::string call(const std::string& message) { return call_and_wait(dispatcher_, message); }

  std::vector<std::string> lines() {
    // Stops the server before the lines are read, because a line is recorded after its reply. No
    // message can reach the agent afterwards, so call this last.
    server_.stop();
    std::lock_guard lock(mutex_);
    return lines_;
  }

  tarnwick_platform::LineServer server_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  RecordingWindow window_;
  // Initialised before the constructor's body runs, so services() reads the socket's path before
  // listen() is called. server_ and window_ must therefore stay declared above it.
  CommandDispatcher dispatcher_{services()};
};

std::string page_completion(std::string_view method) {
  return R"({"cmd":"agent","args":{"request":{"cmd":"complete_goal","goal_id":"pushups",)"
         R"("method":")" +
         std::string(method) + R"(","score":100,"minutes":10}}})";
}

TEST_F(CommandsOnAgentSocketTest, OnlyTheVerifierCompletesAGoalByAnotherMethodThanTheHonour) {
  using tarnwick_core::GoalMethod;
  // Dumped by the JSON library so that its quoting and spacing match the answer's.
  const std::string refused = nlohmann::json{{"err", std::string(kPageCompletionRefused)}}.dump();
  // Walks the enumerators by number, so it relies on kFocusSession and kPoseReps being the first
  // and last with no gaps; a method added outside that range would go untested.
  for (auto method = static_cast<int>(GoalMethod::kFocusSession);
       method <= static_cast<int>(GoalMethod::kPoseReps); ++method) {
    const auto name = tarnwick_core::goal_method_name(static_cast<GoalMethod>(method));
    if (name != "honor_declaration") {
      EXPECT_EQ(call(page_completion(name)), refused) << name;
    }
  }
  EXPECT_EQ(call(page_completion("honor_declaration")), R"({"ok":{"type":"ok"}})");
  // The same goal by a method just refused to the page: through the verifier it is accepted.
  EXPECT_EQ(call(R"({"cmd":"verify_on_pc","args":{"goalId":"pushups","method":"pose_reps",)"
                 R"("targetMinutes":10}})"),
            R"({"ok":true})");
  // Exactly two lines, so none of the refused requests reached the socket. The second carries 20
  // minutes although the message asked for 10: the reported minutes need not equal the target.
  EXPECT_THAT(
      lines(),
      ElementsAre(
          R"({"cmd":"complete_goal","goal_id":"pushups","method":"honor_declaration","score":100,"minutes":10})"
          "\n",
          R"({"cmd":"complete_goal","goal_id":"pushups","method":"pose_reps","score":100,"minutes":20})"
          "\n"));
}

}  // namespace
}  // namespace tarnwick_app
