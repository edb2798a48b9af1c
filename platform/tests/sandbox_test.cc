/*
 * Runs real programs through run_sandboxed_for_line and checks what comes back: the first line of
 * their output, the exit code, or an error text. Simple cases go through run(), which fills in
 * only argv and a time limit; the others build a SandboxSpec themselves to bind paths, to read the
 * exit code or to look at the error. The callback is handed the started process, and one case uses
 * it to kill the program early. The programs are the machine's own, such as /usr/bin/printf.
 */
#include "platform/sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tarnwick_platform {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// A failure is recorded against the test before "" is returned, so a caller that expects "" still
// fails when the sandbox reported an error.
std::string run(std::vector<std::string> argv, std::chrono::milliseconds limit = 20s) {
  SandboxSpec spec;
  spec.argv = std::move(argv);
  auto output = run_sandboxed_for_line(spec, limit, [](auto) {});
  EXPECT_TRUE(output) << output.error();
  return output ? output->line : "";
}

TEST(SandboxTest, ReadsOnlyTheFirstLine) {
  // printf expands the escapes itself, so the program emits both lines; the result stops after the
  // first line feed and keeps it, along with the carriage return.
  EXPECT_EQ(run({"/usr/bin/printf", "one\\r\\ntwo\\n"}), "one\r\n");
  EXPECT_EQ(run({"/usr/bin/printf", "no line feed"}), "no line feed");
}

TEST(SandboxTest, StandardErrorSharesThePipe) {
  EXPECT_THAT(run({"/usr/bin/ls", "/no-such-folder"}), StartsWith("/usr/bin/ls: cannot access"));
}

TEST(SandboxTest, ReadsAtMostTheCapWithoutALineFeed) {
  // 5000 zero bytes hold no line feed, so only the cap can end this line; the check needs
  // kMaxSandboxLineBytes to be no more than 5000.
  EXPECT_EQ(run({"/usr/bin/head", "-c", "5000", "/dev/zero"}),
            std::string(kMaxSandboxLineBytes, '\0'));
}

TEST(SandboxTest, TheProgramHasNoNetworkOfTheHost) {
  // The link's text carries the namespace's number, so two processes read the same text only when
  // they share the namespace. readlink prints a line feed after it, hence the one added here.
  std::string host = std::filesystem::read_symlink("/proc/self/ns/net").string() + "\n";
  std::string inside = run({"/usr/bin/readlink", "/proc/self/ns/net"});
  EXPECT_THAT(inside, StartsWith("net:["));
  EXPECT_NE(inside, host);
}

TEST(SandboxTest, BindsTheGivenFilesAndDevicesReadOnly) {
  char folder[] = "/tmp/twk-sandbox-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(folder);
  SandboxSpec spec;
  // The second path and the second device are not expected to exist; the run must succeed all the
  // same, so absent entries may not stop the sandbox.
  spec.read_only_paths = {dir.string(), "/tmp/twk-no-such-models"};
  spec.devices = {"/dev/null", "/dev/video-missing"};
  spec.argv = {"/usr/bin/touch", (dir / "written").string()};
  auto output = run_sandboxed_for_line(spec, 20s, [](auto) {});
  ASSERT_TRUE(output) << output.error();
  EXPECT_THAT(output->line, ::testing::HasSubstr("Read-only file system"));
  EXPECT_FALSE(std::filesystem::exists(dir / "written"));
  std::filesystem::remove_all(dir);
}

TEST(SandboxTest, AProgramThatPrintsNothingIsKilledAtTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  // The program would sleep for 60 s, so an end within 30 s shows that the 300 ms limit killed it.
  // Reaching the limit counts as a success with an empty line.
  EXPECT_EQ(run({"/usr/bin/sleep", "60"}, 300ms), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(SandboxTest, KillingTheProcessEndsTheReading) {
  SandboxSpec spec;
  spec.argv = {"/usr/bin/sleep", "60"};
  auto start = std::chrono::steady_clock::now();
  // Killed at once, before bubblewrap has set its sandbox up: the sandbox
  // goes with it all the same.
  auto output = run_sandboxed_for_line(
      spec, 60s, [&](std::shared_ptr<SandboxedProcess> process) { process->kill(); });
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->line, "");
  // A killed program has no exit code, which keeps it apart from one that ended by itself.
  EXPECT_EQ(output->exit_code, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(SandboxTest, GivesTheExitCode) {
  SandboxSpec spec;
  // The line starts as bubblewrap's own messages do, and must still be taken for the program's
  // output.
  spec.argv = {"/usr/bin/sh", "-c", "echo bwrap: not really; exit 3"};
  auto output = run_sandboxed_for_line(spec, 20s, [](auto) {});
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->line, "bwrap: not really\n");
  EXPECT_EQ(output->exit_code, 3);
}

TEST(SandboxTest, AProgramThatCannotStartIsAFailureNotALine) {
  char folder[] = "/tmp/twk-sandbox-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(folder);
  // The stream is a temporary that closes at the end of its statement, so the text is written out
  // before the permissions change.
  auto write = [&](const char* name, const char* text, std::filesystem::perms perms) {
    std::ofstream(dir / name) << text;
    std::filesystem::permissions(dir / name, perms);
    return (dir / name).string();
  };
  using std::filesystem::perms;
  struct Case {
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {(dir / "missing").string(),
       "cannot start " + (dir / "missing").string() + ": No such file or directory"},
      {write("not-executable", "#!/bin/sh\n", perms::owner_read | perms::owner_write),
       "cannot start " + (dir / "not-executable").string() + ": Permission denied"},
      {dir.string(), "cannot start " + dir.string() + ": not a regular file"},
      // Executable on the host, but no program the sandbox can run: bubblewrap
      // reports it, and that report is no result line.
      {write("no-interpreter", "#!/no/such/interpreter\n", perms::owner_all),
       "the sandbox failed: execvp " + (dir / "no-interpreter").string() +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SandboxSpec spec;
    spec.argv = {c.program};
    bool started = false;
    auto output = run_sandboxed_for_line(spec, 20s, [&](auto) { started = true; });
    ASSERT_FALSE(output) << c.program << ": " << output->line;
    EXPECT_EQ(output.error(), c.error);
  }
  std::filesystem::remove_all(dir);
}

TEST(SandboxTest, FailsWhenTheSandboxCannotStart) {
  SandboxSpec spec;
  spec.bwrap = "/nonexistent/bwrap";
  spec.argv = {"/usr/bin/true"};
  bool started = false;
  auto line = run_sandboxed_for_line(spec, 1s, [&](auto) { started = true; });
  ASSERT_FALSE(line);
  EXPECT_THAT(line.error(), StartsWith("cannot start /nonexistent/bwrap: "));
  // The callback must not run when there is no process to hand over.
  EXPECT_FALSE(started);
}

}  // namespace
}  // namespace tarnwick_platform
