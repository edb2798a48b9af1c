#include "platform/sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace tarnwick_platform {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

std::string run(std::vector<std::string> argv, std::chrono::milliseconds limit = 20s) {
  SandboxSpec spec;
  spec.argv = std::move(argv);
  auto line = run_sandboxed_for_line(spec, limit, [](auto) {});
  EXPECT_TRUE(line) << line.error();
  return line ? *line : "";
}

TEST(SandboxTest, ReadsOnlyTheFirstLine) {
  EXPECT_EQ(run({"/usr/bin/printf", "one\\r\\ntwo\\n"}), "one\r\n");
  EXPECT_EQ(run({"/usr/bin/printf", "no line feed"}), "no line feed");
}

TEST(SandboxTest, StandardErrorSharesThePipe) {
  EXPECT_THAT(run({"/usr/bin/ls", "/no-such-folder"}), StartsWith("/usr/bin/ls: cannot access"));
}

TEST(SandboxTest, ReadsAtMostTheCapWithoutALineFeed) {
  EXPECT_EQ(run({"/usr/bin/head", "-c", "5000", "/dev/zero"}),
            std::string(kMaxSandboxLineBytes, '\0'));
}

TEST(SandboxTest, TheProgramHasNoNetworkOfTheHost) {
  std::string host = std::filesystem::read_symlink("/proc/self/ns/net").string() + "\n";
  std::string inside = run({"/usr/bin/readlink", "/proc/self/ns/net"});
  EXPECT_THAT(inside, StartsWith("net:["));
  EXPECT_NE(inside, host);
}

TEST(SandboxTest, BindsTheGivenFilesAndDevicesReadOnly) {
  char folder[] = "/tmp/twk-sandbox-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(folder);
  SandboxSpec spec;
  spec.read_only_paths = {dir.string(), "/tmp/twk-no-such-models"};
  spec.devices = {"/dev/null", "/dev/video-missing"};
  spec.argv = {"/usr/bin/touch", (dir / "written").string()};
  auto line = run_sandboxed_for_line(spec, 20s, [](auto) {});
  ASSERT_TRUE(line) << line.error();
  EXPECT_THAT(*line, ::testing::HasSubstr("Read-only file system"));
  EXPECT_FALSE(std::filesystem::exists(dir / "written"));
  std::filesystem::remove_all(dir);
}

TEST(SandboxTest, AProgramThatPrintsNothingIsKilledAtTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run({"/usr/bin/sleep", "60"}, 300ms), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(SandboxTest, KillingTheProcessEndsTheReading) {
  SandboxSpec spec;
  spec.argv = {"/usr/bin/sleep", "60"};
  std::thread stopper;
  auto start = std::chrono::steady_clock::now();
  // Killed while the program inside runs: its sandbox goes with it.
  auto line = run_sandboxed_for_line(spec, 60s, [&](std::shared_ptr<SandboxedProcess> process) {
    stopper = std::thread([process] {
      std::this_thread::sleep_for(300ms);
      process->kill();
    });
  });
  stopper.join();
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(SandboxTest, FailsWhenTheSandboxCannotStart) {
  SandboxSpec spec;
  spec.bwrap = "/nonexistent/bwrap";
  spec.argv = {"/usr/bin/true"};
  bool started = false;
  auto line = run_sandboxed_for_line(spec, 1s, [&](auto) { started = true; });
  ASSERT_FALSE(line);
  EXPECT_THAT(line.error(), StartsWith("cannot start /nonexistent/bwrap: "));
  EXPECT_FALSE(started);
}

}  // namespace
}  // namespace tarnwick_platform
