/*
 * Checks the verifier from its arguments to the line and exit code it returns. The two argument
 * parsers are tested through tables, and whole runs go through RunVerifierTest, which supplies
 * test models, a virtual clock and a camera that plays frames_. A test fills frames_ or replaces
 * parts of setup_ before the run, and the camera counters then show how far the run got. The
 * network self-test is pointed at a listener on loopback.
 */
#include "desktop/verifier/entry.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop/verifier/tests/verifier_support.h"
#include "platform/unique_fd.h"

namespace tarnwick_verifier {
namespace {

using namespace std::chrono_literals;
using testing_support::knee_frame;
using testing_support::mjpeg_camera;
using testing_support::test_models;
using testing_support::test_pins;

}  // namespace

// Has to sit in the namespace of Exit for GoogleTest to find it by argument lookup, so the unnamed
// namespace is closed before it and opened again after.
void PrintTo(const Exit& exit, std::ostream* out) {
  *out << exit.code << " " << ::testing::PrintToString(exit.line);
}

namespace {

// Puts a program path first, as in a real argument list, so that the tests name only the options.
std::vector<std::string> args_of(std::initializer_list<const char*> list) {
  std::vector<std::string> args = {"/opt/tarnwick/tarnwick-verifier"};
  args.insert(args.end(), list.begin(), list.end());
  return args;
}

// A value may itself look like an option, so in "--goal --target 5" the goal is "--target" while
// the target is still 5. The first of two equal options wins, case matters, and an option at the
// very end has no value.
TEST(ArgValueTest, TheValueIsTheNextArgumentWhateverItIs) {
  struct Case {
    std::vector<std::string> args;
    const char* option;
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {args_of({"--goal", "g1", "--target", "5"}), "--goal", "g1"},
      {args_of({"--target", "5", "--goal", "g1"}), "--goal", "g1"},
      {args_of({"--goal", "--target", "5"}), "--goal", "--target"},
      {args_of({"--goal", "--target", "5"}), "--target", "5"},
      {args_of({"--goal", "a", "--goal", "b"}), "--goal", "a"},
      {args_of({"--target", "5", "--goal"}), "--goal", std::nullopt},
      {args_of({"--target", "5"}), "--goal", std::nullopt},
      {args_of({"--GOAL", "x"}), "--goal", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(arg_value(c.args, c.option), c.value) << c.option;
  }
}

// A number must fit 16 bits before it is clamped to 1 to 600: 65535 gives 600, but 65536 is
// unreadable and gives 30. One leading plus and leading zeroes are accepted, while spaces and a
// minus are not.
TEST(ParseTargetTest, UnreadableIsThirtyAndReadableIsClamped) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint16_t target;
  };
  const Case cases[] = {
      {std::nullopt, 30}, {"abc", 30},  {"-5", 30},     {"70000", 30}, {"", 30},     {"+", 30},
      {" 5", 30},         {"5 ", 30},   {"++5", 30},    {"0", 1},      {"+45", 45},  {"1", 1},
      {"600", 600},       {"601", 600}, {"65535", 600}, {"65536", 30}, {"0020", 20},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_target(c.text), c.target) << c.text.value_or("(absent)");
  }
}

// A whole run on the test models and a camera that plays the given frames.
class RunVerifierTest : public ::testing::Test {
 protected:
  RunVerifierTest() {
    setup_.models_folder = test_models();
    setup_.pins = test_pins();
    setup_.clock = &clock_;
    // Called during the run, so it plays the frames_ of that moment; frames added after the run
    // starts are not seen.
    setup_.find_camera =
        [this]() -> tl::expected<std::unique_ptr<tarnwick_platform::CameraDevice>, std::string> {
      ++cameras_found_;
      auto camera = mjpeg_camera(frames_);
      // The record is shared, so it can be read after the run is over and the camera has been
      // given away.
      calls_ = camera->calls();
      return camera;
    };
  }

  Exit run(std::initializer_list<const char*> args) { return run_verifier(args_of(args), setup_); }

  // A squat: straight, bent, straight, spread over 700 ms of frames.
  void add_squats(int count) {
    for (int i = 0; i < count; ++i) {
      for (float degrees : {170.0f, 80.0f, 80.0f, 80.0f, 170.0f, 170.0f, 170.0f}) {
        frames_.push_back(knee_frame(degrees));
      }
    }
  }

  VirtualLoopClock clock_;
  VerifierSetup setup_;
  std::vector<std::optional<std::vector<std::uint8_t>>> frames_;
  int cameras_found_ = 0;
  std::shared_ptr<const tarnwick_platform::FakeCamera::Calls> calls_;
};

TEST_F(RunVerifierTest, APoseRunReachingItsTargetIsApproved) {
  add_squats(3);
  Exit exit = run({"--method", "pose", "--goal", "squats", "--target", "3"});
  EXPECT_EQ(exit, (Exit{R"({"approved":true,"goal_id":"squats","method":"PoseReps",)"
                        R"("minutes":0,"score":100})"
                        "\n",
                        0}));
  // The camera has been stopped once by the time the result is returned.
  EXPECT_EQ(calls_->stops, 1);
}

TEST_F(RunVerifierTest, AReadingRunThatSeesNothingStillGivesAResult) {
  frames_.push_back(
      testing_support::encode_jpeg(testing_support::solid_rgb(640, 480, 0, 0, 0), 640, 480));
  Exit exit = run({"--goal", "read-1", "--method", "reading", "--target", "1"});
  // A refusal is still a completed verification, so the exit code is 0 and the line carries a
  // verdict instead of an error.
  EXPECT_EQ(exit, (Exit{R"({"approved":false,"goal_id":"read-1","method":"ReadingPresence",)"
                        R"("minutes":0,"score":0})"
                        "\n",
                        0}));
  // The reading run lasted its whole limit: 1 minute and 5 more.
  EXPECT_EQ(clock_.elapsed(), 360s);
}

TEST_F(RunVerifierTest, AnInvalidGoalFailsOnlyAfterTheVerification) {
  for (const char* goal : {"Squats", "", "squats_1"}) {
    // The fixture is shared by the passes of this loop, so the last pass's frames have to go
    // first.
    frames_.clear();
    add_squats(1);
    Exit exit = run({"--method", "pose", "--goal", goal, "--target", "1"});
    EXPECT_EQ(exit, (Exit{"{\"error\":\"invalid goal\"}\n", 2})) << goal;
    // Reads on the camera show that the verification ran before the goal was rejected.
    EXPECT_GT(calls_->reads, 0) << goal;
  }
  Exit without_goal = run({"--method", "pose", "--target", "1"});
  EXPECT_EQ(without_goal.line, "{\"error\":\"invalid goal\"}\n");
}

TEST_F(RunVerifierTest, AnUnknownMethodTouchesNeitherModelsNorCamera) {
  setup_.pins = pinned_models("", "");
  // The name must match exactly, so a capital or an extra character is as unknown as a missing
  // option or value.
  for (auto args : {args_of({"--method", "Pose"}), args_of({"--method", "reading2"}),
                    args_of({"--goal", "g1"}), args_of({"--method"})}) {
    EXPECT_EQ(run_verifier(args, setup_), (Exit{"{\"error\":\"unknown method\"}\n", 2}));
  }
  EXPECT_EQ(cameras_found_, 0);
}

TEST_F(RunVerifierTest, AModelFailureComesBeforeTheCamera) {
  setup_.pins = pinned_models("", "");
  EXPECT_EQ(run({"--method", "pose", "--goal", "g1"}),
            (Exit{"{\"error\":\"model movenet_singlepose_lightning.onnx has no pinned hash "
                  "(spike E)\"}\n",
                  2}));
  // The finder was not called, so a model problem ends the run before the camera is switched on.
  EXPECT_EQ(cameras_found_, 0);
}

TEST_F(RunVerifierTest, CameraFailuresEndTheRun) {
  setup_.find_camera =
      []() -> tl::expected<std::unique_ptr<tarnwick_platform::CameraDevice>, std::string> {
    return tl::unexpected(std::string("no video capture device"));
  };
  EXPECT_EQ(run({"--method", "pose", "--goal", "g1"}), (Exit{"{\"error\":\"no camera\"}\n", 2}));
  // Here a camera is found but refuses to start, which has a message of its own.
  setup_.find_camera =
      []() -> tl::expected<std::unique_ptr<tarnwick_platform::CameraDevice>, std::string> {
    auto camera = mjpeg_camera({});
    camera->fail_start();
    return camera;
  };
  EXPECT_EQ(run({"--method", "pose", "--goal", "g1"}),
            (Exit{"{\"error\":\"could not open the camera\"}\n", 2}));
}

// A listener on a loopback port the system chose.
class Listener {
 public:
  // The address leaves the port at 0, so the system picks a free one, and getsockname reads it
  // back after bind. Nothing here accepts connections: the system completes them by itself while
  // the backlog of 16 has room.
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_.get(), 16) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
  }
  std::uint16_t port() const { return port_; }
  void close() { fd_.reset(); }

 private:
  tarnwick_platform::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// The option wins wherever it stands, even as the value of --goal or within a complete pose run.
// Reaching the listener gives exit code 1, since a network that answers is the failure here.
TEST_F(RunVerifierTest, TheNetworkSelfTestRunsWhereverItIsNamed) {
  Listener listener;
  setup_.selftest = {"127.0.0.1", listener.port(), 3s};
  for (auto args : {args_of({"--selftest-net"}), args_of({"--goal", "--selftest-net"}),
                    args_of({"--method", "pose", "--selftest-net", "--goal", "g1"})}) {
    EXPECT_EQ(run_verifier(args, setup_), (Exit{"NET_OK\n", 1}));
  }
  // Even as the program's own path.
  std::vector<std::string> as_path = {"--selftest-net"};
  EXPECT_EQ(run_verifier(as_path, setup_), (Exit{"NET_OK\n", 1}));
  EXPECT_EQ(cameras_found_, 0);
}

TEST(NetSelftestTest, AnyFailureIsBlocked) {
  Listener listener;
  // Closing the listener leaves a port number that was just free to use and on which nothing
  // listens any more.
  std::uint16_t closed_port = listener.port();
  listener.close();
  EXPECT_EQ(net_selftest({"127.0.0.1", closed_port, 3s}), (Exit{"NET_BLOCKED\n", 0}));
  // Text that is no address counts as blocked, like a refused connection, and is not reported as
  // an error of its own.
  EXPECT_EQ(net_selftest({"not an address", 443, 3s}), (Exit{"NET_BLOCKED\n", 0}));
}

}  // namespace
}  // namespace tarnwick_verifier
