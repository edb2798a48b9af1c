/*
 * Runs the client's line exchange against a socket server inside the test process. The fixture
 * points the client at that server and swaps its sleep for a recorder, so retries cost no time,
 * can be counted, and can trigger a change between two attempts. A test usually listens, arms one
 * answer, makes the exchange and then checks the reply, the sleeps or the line the server
 * received.
 */
#include "platform/agent_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/line_server.h"

namespace tarnwick_platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class AgentClientTest : public ::testing::Test {
 protected:
  AgentClientTest() {
    socket_.path = server_.path();
    // The server belongs to this very process, so the uid the client expects is the test's own.
    socket_.server_uid = ::getuid();
    // The delay is recorded before the hook runs, so the hook's count starts at 1 for the first
    // sleep.
    socket_.sleep = [this](std::chrono::milliseconds delay) {
      sleeps_.push_back(delay);
      if (on_sleep_) {
        on_sleep_(sleeps_.size());
      }
    };
  }

  // Serves one request: records the line received and answers `reply`.
  void answer(std::string reply) {
    server_.serve(
        [this, reply = std::move(reply)](int fd) {
          received_ = read_line(fd);
          send_all(fd, reply);
        },
        /*once=*/true);
  }

  LineServer server_;
  AgentSocket socket_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void(std::size_t)> on_sleep_;
  std::string received_;
};

TEST_F(AgentClientTest, SendsTheLineAndReturnsTheReplyUpToItsLineFeed) {
  server_.listen();
  answer("{\"type\":\"ok\"}\nnot part of the reply");
  auto reply = exchange_agent_line(socket_, "{\"cmd\":\"status\"}\n");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "{\"type\":\"ok\"}\n");
  EXPECT_TRUE(sleeps_.empty());
  // The handler fills received_ while serving, so the server is stopped before the string is read.
  server_.stop();
  EXPECT_EQ(received_, "{\"cmd\":\"status\"}\n");
}

// Nothing listens, so the path does not exist and the last system error shows up in the message.
// Five sleeps of 100 ms are expected, recorded rather than waited for.
TEST_F(AgentClientTest, GivesUpAfterFiveAttemptsAndFiveSleeps) {
  auto reply = exchange_agent_line(socket_, "{\"cmd\":\"status\"}\n");
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(), StartsWith("the service does not answer: "));
  EXPECT_THAT(reply.error(), HasSubstr("No such file or directory"));
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(5, std::chrono::milliseconds(100)));
}

// The server appears during the second sleep: two attempts have failed by then, and the next one
// must connect without a third sleep.
TEST_F(AgentClientTest, AThirdAttemptThatSucceedsFollowsExactlyTwoSleeps) {
  on_sleep_ = [this](std::size_t count) {
    if (count == 2) {
      server_.listen();
      answer("{\"type\":\"ok\"}\n");
    }
  };
  auto reply = exchange_agent_line(socket_, "{\"cmd\":\"status\"}\n");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "{\"type\":\"ok\"}\n");
  EXPECT_EQ(sleeps_.size(), 2u);
}

// One more than the own uid can never match. The empty received_ shows that the request was held
// back, not just that its reply was dropped.
TEST_F(AgentClientTest, RefusesAServerOfAnotherUserBeforeWritingAnything) {
  server_.listen();
  answer("{\"type\":\"ok\"}\n");
  socket_.server_uid = ::getuid() + 1;
  auto reply = exchange_agent_line(socket_, "{\"cmd\":\"check_secret\"}\n");
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(), HasSubstr("refused"));
  server_.stop();
  EXPECT_EQ(received_, "");
}

TEST_F(AgentClientTest, AReplyEndingWithTheStreamNeedsNoLineFeed) {
  server_.listen();
  answer("{\"type\":\"ok\"}");
  auto reply = exchange_agent_line(socket_, "{\"cmd\":\"status\"}\n");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "{\"type\":\"ok\"}");
}

// Timing decides the outcome: the write may fail on the closed connection, or it may succeed and
// the read meets the end of the stream. Both are accepted, but an error must carry a text.
TEST_F(AgentClientTest, AServerThatClosesWithoutReadingGivesAnErrorOrAnEmptyReply) {
  server_.listen();
  server_.serve([](int) {}, /*once=*/true);
  auto reply = exchange_agent_line(socket_, "{\"cmd\":\"status\"}\n");
  if (reply) {
    EXPECT_EQ(*reply, "");
  } else {
    EXPECT_FALSE(reply.error().empty());
  }
}

// expected_bytes counts the line feed too when it fits under the cap.
struct CapCase {
  const char* name;
  std::size_t body_bytes;  // bytes before the line feed
  bool line_feed;
  std::size_t expected_bytes;
};

// GoogleTest finds this by argument type and prints the case's name instead of its raw bytes.
void PrintTo(const CapCase& c, std::ostream* out) {
  *out << c.name;
}

class AgentClientCapTest : public AgentClientTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(AgentClientCapTest, TakesAtMostTheCap) {
  const CapCase& c = GetParam();
  std::string sent(c.body_bytes, 'x');
  if (c.line_feed) {
    sent.push_back('\n');
  }
  server_.listen();
  answer(sent);
  auto reply = exchange_agent_line(socket_, "{\"cmd\":\"status\"}\n");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->size(), c.expected_bytes);
  // The size alone would not show which bytes survived; the reply must be the beginning of what
  // was sent.
  EXPECT_EQ(*reply, sent.substr(0, c.expected_bytes));
}

// With a cap of N, N-1 bytes plus the line feed arrive whole; N bytes plus a line feed lose only
// the line feed; N+5000 bytes are cut to N. A cut reply is still a success, not an error.
INSTANTIATE_TEST_SUITE_P(
    Replies, AgentClientCapTest,
    ::testing::Values(
        CapCase{"LineFeedIsTheLastByteAllowed", kMaxAgentReplyBytes - 1, true, kMaxAgentReplyBytes},
        CapCase{"LineFeedWouldComeNext", kMaxAgentReplyBytes, true, kMaxAgentReplyBytes},
        CapCase{"LongerLineIsCut", kMaxAgentReplyBytes + 5000, true, kMaxAgentReplyBytes}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick_platform
