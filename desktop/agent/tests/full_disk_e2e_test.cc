// The agent on a full disk, end to end: a user filled the file system of the
// agent's data folder (a small memory file system of the test's own making,
// in a mount namespace of its own). The real agent, restarted on it, must
// still serve, enforce the day from what is stored and refuse changes
// without taking them in; once there is room again it must store changes
// without a restart.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/agent/tests/private_agents.h"
#include "platform/tests/namespaces.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick_platform::testing_support::run_in_namespaces;
using tarnwick_platform::testing_support::ScratchDir;
using tarnwick_platform::testing_support::VethPair;
using testing_support::AgentInstall;
using testing_support::poll_until;
using testing_support::PrivateAgent;

// Deadlines only: generous, since CI machines are shared and slow.
constexpr auto kStartLimit = 30s;
// A blocked app runs on through the grace minute after the agent starts.
constexpr auto kCloseLimit = 180s;
// A failure to store counted after the first is logged within a minute.
constexpr auto kLogLimit = 90s;
constexpr uid_t kUser = 1000;

// The text that follows `marker` in `reply` up to the next quote, or the
// whole reply when the marker is not in it.
std::string text_after(const std::string& reply, std::string_view marker) {
  const size_t at = reply.find(marker);
  if (at == std::string::npos)
    return reply;
  const size_t start = at + marker.size();
  return reply.substr(start, reply.find('"', start) - start);
}

// The day's state of a status reply ("locked", "pass", ...), or the reply.
std::string day_state(const std::string& reply) {
  return text_after(reply, R"("state":{"state":")");
}

// The code of an error reply, "ok" for an ok reply, or the reply.
std::string outcome(const std::string& reply) {
  return reply == R"({"type":"ok"})" ? "ok" : text_after(reply, R"("code":")");
}

// Writes to `file` until the file system has no room left.
void fill(const fs::path& file) {
  std::ofstream filler(file, std::ios::binary);
  const std::string block(4'096, 'x');
  while (filler.write(block.data(), block.size()))
    ;
}

// Whether the process `pid` ended within `limit`.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  return poll_until(
      limit, [&] { return waitpid(pid, nullptr, WNOHANG) == pid; },
      [](bool ended) { return ended; });
}

class FullDiskEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!network_.failure().empty())
      GTEST_SKIP() << network_.failure();
    if (!install_.failure().empty())
      GTEST_SKIP() << install_.failure();
  }

  // Runs in a child with a mount namespace of its own; what it saw, step
  // by step.
  std::string run() {
    const fs::path kept = scratch_.path() / "kept";
    const fs::path data = kept / "data";
    fs::create_directories(data);
    fs::create_directories(kept / "config");
    if (mount("twk-full", data.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0)
      return "skip: cannot mount a memory file system";
    {
      PrivateAgent first(install_, network_.netns(0), kept);
      const auto start = first.wait_until_serving(kStartLimit);
      if (start == PrivateAgent::Start::kRefused)
        return "skip: cannot make PID and mount namespaces here";
      if (start != PrivateAgent::Start::kServing)
        return "the first start failed: " + first.log();
      // A working day all day, every day.
      const std::string made = first.request(testing_support::all_day_profile(0));
      if (outcome(made) != "ok")
        return "create_profile: " + made;
      // A stop writes the store's log into its file: the next write needs room.
      if (!first.stop(kStartLimit))
        return "the first agent did not stop: " + first.log();
    }
    fill(data / "filler");

    PrivateAgent agent(install_, network_.netns(0), kept);
    if (agent.wait_until_serving(kStartLimit) != PrivateAgent::Start::kServing) {
      // The log of an agent that ended is read in the data folder itself.
      return "no start on a full disk: " + agent.log() +
             tarnwick_platform::testing_support::file_text(data / "logs" / "agent.log");
    }
    std::string report = "status " + day_state(agent.request(R"({"cmd":"status"})"));
    report += ", start_pass " + outcome(agent.request(R"({"cmd":"start_pass"})"));
    report += ", then " + day_state(agent.request(R"({"cmd":"status"})"));
    report += ", a user's app " + app_outcome(agent);
    report += logged_command(agent) ? ", logged" : ", not logged: " + agent.log();

    fs::remove(data / "filler");
    report += "; with room: start_pass " + outcome(agent.request(R"({"cmd":"start_pass"})"));
    report += ", then " + day_state(agent.request(R"({"cmd":"status"})"));
    return report;
  }

  // Whether the log shows the refused command: at once when it was the
  // first failure to store, else in the line of the next minute.
  static bool logged_command(const PrivateAgent& agent) {
    const auto has_line = [](const std::string& log) {
      return log.find(
                 "could not store what=command error=storage: database or disk is full "
                 "failures=") != std::string::npos;
    };
    return has_line(poll_until(
        kLogLimit, [&] { return agent.log(); }, has_line));
  }

  // What the agent did to a program a user started, which no rule allows.
  std::string app_outcome(const PrivateAgent& agent) {
    const fs::path apps = scratch_.path() / "apps";
    fs::create_directory(apps);
    chmod(scratch_.path().c_str(), 0755);
    chmod(apps.c_str(), 0755);
    const fs::path game = apps / "blocked-game";
    fs::copy_file("/bin/sleep", game);
    const pid_t waiter = agent.run_as_user(kUser, game.string(), {"600"});
    if (waiter < 0)
      return "could not start";
    if (!ends_within(waiter, kCloseLimit)) {
      kill(waiter, SIGKILL);
      waitpid(waiter, nullptr, 0);
      return "ran on";
    }
    const std::string status = agent.request(R"({"cmd":"status"})");
    return status.find(R"("blocked_app":"blocked-game")") != std::string::npos
               ? "closed"
               : "ended otherwise: " + status;
  }

  VethPair network_{"full", 94};
  AgentInstall install_;
  ScratchDir scratch_;
};

TEST_F(FullDiskEndToEndTest, TheAgentEnforcesRefusesChangesAndStoresThemOnceThereIsRoom) {
  const auto seen = run_in_namespaces(CLONE_NEWNS, [&] { return run(); });
  if (!seen.ran)
    GTEST_SKIP() << seen.report;
  EXPECT_EQ(seen.report,
            "status locked, start_pass error.storage, then locked, a user's app closed, logged; "
            "with room: start_pass ok, then pass");
}

}  // namespace
}  // namespace tarnwick_agent
