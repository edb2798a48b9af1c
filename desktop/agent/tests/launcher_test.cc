/*
 * Checks how a running app is recognised in a process list and that a start is requested only when
 * none is found, using an in-memory process source and a launcher that records instead of
 * starting.
 */
#include "desktop/agent/launcher.h"

#include <gtest/gtest.h>

#include "desktop/agent/tests/enforce_doubles.h"
#include "platform/process_double.h"

namespace tarnwick_agent {
namespace {

using tarnwick_platform::InMemoryProcessSource;
using testing_support::RecordingLauncher;

// A longer file name does not match, nor does a folder that bears the app's name.
TEST(AppIsRunning, ComparesTheFileNameOnlyIgnoringCase) {
  const auto running = [](const std::string& path) {
    return app_is_running({tarnwick_platform::ProcessEntry{1, path, 1}});
  };
  EXPECT_TRUE(running("/opt/tarnwick/tarnwick-app"));
  EXPECT_TRUE(running("/home/bob/elsewhere/Tarnwick-App"));
  EXPECT_FALSE(running("/opt/tarnwick/tarnwick-app-old"));
  EXPECT_FALSE(running("/opt/tarnwick-app/tarnwick-agent"));
  EXPECT_FALSE(app_is_running({}));
}

TEST(StartAppUnlessRunning, StartsAHiddenAppOnlyWhenNoneRuns) {
  InMemoryProcessSource processes;
  RecordingLauncher launcher;
  const std::filesystem::path app = "/opt/tarnwick dir/tarnwick-app";

  ASSERT_TRUE(start_app_unless_running(processes.snapshot(), launcher, app));
  // The path holds a space and must arrive as one unsplit string.
  EXPECT_EQ(launcher.launches, std::vector<std::string>{"/opt/tarnwick dir/tarnwick-app"});
  EXPECT_EQ(launcher.arguments, std::vector<std::string>{"--background"});

  processes.start("/home/bob/copy/tarnwick-app", {});
  // A copy in another folder counts as running: the call still reports success, but the launch
  // count stays at one.
  ASSERT_TRUE(start_app_unless_running(processes.snapshot(), launcher, app));
  EXPECT_EQ(launcher.launches.size(), 1u);
}

}  // namespace
}  // namespace tarnwick_agent
