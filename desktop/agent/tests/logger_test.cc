/*
 * Checks the log from the format of a single line up to files written by many threads. Most tests
 * install a process-wide logger on a scratch file, log through the free functions or a RefusalLog,
 * then read the file back with the time stamps checked and cut off. The refusal tests run on a
 * fake clock, so a minute passes in steps the test chooses. Each fixture test ends by uninstalling
 * the logger, since it would otherwise stay in place for the next one.
 */
#include "desktop/agent/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "desktop/agent/refusal_log.h"
#include "platform/tests/eventually.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;
using tarnwick_platform::testing_support::eventually;
using tarnwick_platform::testing_support::file_text;

// The line without its time stamp, or "" when it does not start with one.
std::string after_time(const std::string& line) {
  // A 'd' stands for any digit, every other character for itself. The shape is 28 characters long,
  // counting the space at the end.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
  if (line.size() < kShape.size()) {
    return "";
  }
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) {
      return "";
    }
  }
  return line.substr(kShape.size());
}

// Reads the file afresh on each call, so it can be polled while lines are still being added. A
// file that cannot be opened gives no lines, and a line without a valid stamp stays in the list as
// "", so it still counts.
std::vector<std::string> lines_after_time(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(after_time(line));
  }
  return lines;
}

TEST(FormatLogLine, HasTheExactShape) {
  constexpr int64_t kAt = 1797480342123456;  // 2026-12-17T04:05:42.123456Z
  EXPECT_EQ(
      format_log_line(kAt, LogLevel::kError, "tarnwick_agent::service",
                      "the service ended with an error", {{"error", "system keystore: no key"}}),
      "2026-12-17T04:05:42.123456Z ERROR tarnwick_agent::service: the service ended with "
      "an error error=system keystore: no key\n");
  // Levels are right-aligned to five characters, hence the two spaces before WARN and INFO.
  EXPECT_EQ(format_log_line(0, LogLevel::kWarn, "tarnwick_agent::ipc_server",
                            "untrusted IPC client rejected", {}),
            "1970-01-01T00:00:00.000000Z  WARN tarnwick_agent::ipc_server: untrusted IPC client "
            "rejected\n");
  // One microsecond before the epoch must land in the previous day with a fraction of .999999, so
  // the split into seconds and fraction has to round down, not towards zero. A field with an empty
  // value keeps its key and equals sign.
  EXPECT_EQ(format_log_line(-1, LogLevel::kInfo, "t", "m", {{"a", "1"}, {"b", ""}}),
            "1969-12-31T23:59:59.999999Z  INFO t: m a=1 b=\n");
  // The level starts at offset 28, right after the stamp and its space.
  EXPECT_EQ(format_log_line(0, LogLevel::kDebug, "t", "m", {}).substr(28, 5), "DEBUG");
  EXPECT_EQ(format_log_line(0, LogLevel::kTrace, "t", "m", {}).substr(28, 5), "TRACE");
}

class LoggerTest : public testing::Test {
 protected:
  // Runs before the members are destroyed, so the logger is gone before the scratch folder is.
  void TearDown() override { install_logger(nullptr); }

  tarnwick_platform::testing_support::ScratchDir dir_;
  fs::path path_ = dir_ / "agent.log";
};

// The leading space is the padding of WARN to five characters.
const std::string kRefusalLine =
    " WARN tarnwick_agent::peer: refused connections from the local network";

// A host that floods the network with handshakes is seen in the log, one
// line a minute with the count, however many refusals there are.
TEST_F(LoggerTest, RefusalsAreLoggedAtMostOnceAMinuteWithTheirCount) {
  install_logger(Logger::open(path_));
  auto clock = std::make_shared<tarnwick_platform::FakeClock>();
  RefusalLog refusals(clock);
  const tarnwick_quic::Refusal stalled{
      "10.0.0.7", "too many handshakes from one address", {"10.0.0.7"}};
  refusals.note(stalled);
  // The first refusal is logged at once with count=1. These 98 take 58,800 ms and, with the one
  // from fd00::8, make the 99 of the second line; the 1,200 ms further down complete the minute.
  for (int i = 0; i < 98; ++i) {
    clock->advance_ms(600);
    refusals.note(stalled);
  }
  refusals.note({"fd00::8", "too many connections", {"fd00::1", "10.0.0.7"}});
  EXPECT_EQ(lines_after_time(path_).size(), 1u);
  clock->advance_ms(1'200);
  // Polled rather than checked once, as the line need not be in the file the moment the clock
  // moves.
  ASSERT_TRUE(eventually([&] { return lines_after_time(path_).size() == 2; }));
  EXPECT_EQ(lines_after_time(path_),
            (std::vector<std::string>{
                kRefusalLine + " count=1 last_source=10.0.0.7 reason=too many handshakes "
                               "from one address held_by=10.0.0.7",
                kRefusalLine + " count=99 last_source=fd00::8 reason=too many connections "
                               "held_by=10.0.0.7,fd00::1"}));
}

// A burst with nothing after it reaches the log within the minute, not
// only when a later refusal comes.
TEST_F(LoggerTest, ASingleBurstOfRefusalsIsLoggedWithinAMinute) {
  install_logger(Logger::open(path_));
  auto clock = std::make_shared<tarnwick_platform::FakeClock>();
  RefusalLog refusals(clock);
  // The first of the 326 is logged alone, which leaves 325 for the second line. The last has i =
  // 325, and 325 % 3 + 1 = 2 gives fd00::2 as the last source.
  for (int i = 0; i < 326; ++i)
    refusals.note({"fd00::" + std::to_string(i % 3 + 1), "too many connections", {"fd00::9"}});
  // One millisecond short of the minute nothing more may be written; the next millisecond
  // completes it.
  clock->advance_ms(59'999);
  EXPECT_EQ(lines_after_time(path_).size(), 1u);
  clock->advance_ms(1);
  ASSERT_TRUE(eventually([&] { return lines_after_time(path_).size() == 2; }));
  EXPECT_EQ(
      lines_after_time(path_).back(),
      kRefusalLine + " count=325 last_source=fd00::2 reason=too many connections held_by=fd00::9");
}

TEST_F(LoggerTest, AppendsInfoAndAboveAfterWhatTheFileHeld) {
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the logger opens it.
  std::ofstream(path_) << "earlier line\n";
  install_logger(Logger::open(path_));
  log_error("tarnwick_agent::service", "one");
  log_warn("tarnwick_agent::service", "two");
  log_info("tarnwick_agent::service", "three");
  log_debug("tarnwick_agent::common", "sync failed (retrying)", {{"error", "x"}});
  // Compared as raw text, because the earlier line has no stamp and shows up only as "" in the
  // list below.
  EXPECT_EQ(file_text(path_).substr(0, 13), "earlier line\n");
  EXPECT_EQ(lines_after_time(path_),
            (std::vector<std::string>{"", "ERROR tarnwick_agent::service: one",
                                      " WARN tarnwick_agent::service: two",
                                      " INFO tarnwick_agent::service: three"}));
}

TEST_F(LoggerTest, AskedForDebugItKeepsDebugRecordsButNoTrace) {
  install_logger(Logger::open(path_, LogLevel::kDebug));
  log_debug("tarnwick_agent::common", "sync round done", {{"exchanges", "1"}});
  log(LogLevel::kTrace, "tarnwick_agent::common", "finer");
  EXPECT_EQ(
      lines_after_time(path_),
      (std::vector<std::string>{"DEBUG tarnwick_agent::common: sync round done exchanges=1"}));
}

TEST_F(LoggerTest, WithoutAFileRecordsAreDropped) {
  // A folder in the file's place makes the open fail, which yields a null logger. Logging with
  // none installed must then do nothing.
  fs::create_directory(path_);
  EXPECT_EQ(Logger::open(path_), nullptr);
  install_logger(nullptr);
  log_error("t", "nowhere");
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  install_logger(Logger::open(path_));
  std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        log_info("t", payload, {{"thread", std::to_string(t)}});
      }
    });
  }
  // All writers must have finished before the file is read, or the count of 8 × 200 = 1600 could
  // fall short.
  for (auto& thread : threads) {
    thread.join();
  }
  auto lines = lines_after_time(path_);
  EXPECT_EQ(lines.size(), 1600u);
  std::string prefix = " INFO t: " + payload + " thread=";
  for (const auto& line : lines) {
    // Thread numbers 0 to 7 take one digit, so each whole line is the prefix plus one character.
    // Going beyond ten threads would break this check. A torn line would fail here or on the
    // prefix.
    ASSERT_EQ(line.size(), prefix.size() + 1) << line;
    EXPECT_EQ(line.substr(0, prefix.size()), prefix);
  }
}

}  // namespace
}  // namespace tarnwick_agent
