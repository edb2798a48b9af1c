/*
 * Runs real system programs through run_program and spawn_detached and checks what a caller relies
 * on: arguments passed on untouched, both output streams collected whole, input fed while output
 * is read, and how the program ended. run_program waits and returns either a ProgramResult or an
 * error text; a program that started and then failed is still a result. spawn_detached does not
 * wait, so its test learns the outcome from a file that the program leaves.
 */
#include "platform/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/tests/eventually.h"

namespace tarnwick_platform {
namespace {

namespace fs = std::filesystem;
using testing_support::eventually;

ProgramResult run_ok(const std::string& program, const std::vector<std::string>& args,
                     std::string_view input = {}) {
  auto result = run_program(program, args, input);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  // After a failed start the caller gets an empty result and goes on to its own checks; the
  // failure is already recorded above.
  return result.value_or(ProgramResult{});
}

TEST(RunProgram, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  fs::path marker = fs::temp_directory_path() / ("spawn_marker_" + std::to_string(getpid()));
  // A shell would run touch for either form of substitution, so a missing marker shows that none
  // handled the arguments.
  std::string hostile = "$(touch " + marker.string() + "); `touch " + marker.string() + "`";
  auto result = run_ok("/usr/bin/printf", {"%s|%s|%s", "a b", hostile, ""});
  EXPECT_EQ(result.out, "a b|" + hostile + "|");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RunProgram, ReportsHowTheProgramEnded) {
  struct Case {
    std::string script;
    int exit_code;
    int term_signal;
  };
  // $$ is the shell's own process id, so the last script dies by SIGTERM. Its exit_code stays 0,
  // which is why succeeded() has to look at both fields.
  for (const auto& c :
       std::vector<Case>{{"exit 0", 0, 0}, {"exit 3", 3, 0}, {"kill -TERM $$", 0, SIGTERM}}) {
    auto result = run_ok("/bin/sh", {"-c", c.script});
    EXPECT_EQ(result.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(result.term_signal, c.term_signal) << c.script;
    EXPECT_EQ(result.succeeded(), c.exit_code == 0 && c.term_signal == 0) << c.script;
  }
}

TEST(RunProgram, ReadsBothStreamsConcurrently) {
  // Far more than a pipe holds on either stream: reading one stream to its
  // end before the other would never finish.
  auto result = run_ok("/bin/sh", {"-c",
                                   "head -c 1000000 /dev/zero | tr '\\0' e >&2; "
                                   "head -c 1000000 /dev/zero | tr '\\0' o; "
                                   "head -c 1000 /dev/zero | tr '\\0' e >&2"});
  EXPECT_EQ(result.out, std::string(1000000, 'o'));
  // 1,000,000 bytes come before the standard output and 1,000 after it; the late ones would be
  // missing if reading stopped early.
  EXPECT_EQ(result.err, std::string(1001000, 'e'));
}

TEST(RunProgram, FeedsInputWhileReadingOutput) {
  // cat writes while it reads, so sending all the input before reading any output would leave both
  // sides waiting on full pipes.
  std::string input(2000000, 'x');
  EXPECT_EQ(run_ok("/bin/cat", {}, input).out, input);
}

TEST(RunProgram, SurvivesAProgramThatIgnoresItsInput) {
  // The program exits without reading, so the rest of the input meets a closed pipe. Neither
  // SIGPIPE nor the failed write may spoil the result.
  auto result = run_ok("/bin/true", {}, std::string(2000000, 'x'));
  EXPECT_TRUE(result.succeeded());
}

TEST(RunProgram, ChildStartsWithNoBlockedSignals) {
  sigset_t term;
  sigset_t old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A child inherits the blocked signals of the thread that starts it, so blocking SIGTERM here
  // makes the all-zero mask below prove that it was cleared for the child.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto result = run_ok("/bin/grep", {"SigBlk", "/proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(result.out, "SigBlk:\t0000000000000000\n");
}

TEST(RunProgram, RefusesWhatItCannotStart) {
  // Relative names are refused with or without a slash, so "true" is not looked up in PATH.
  for (const std::string program : {"true", "bin/true", "", "/nonexistent/program"}) {
    auto result = run_program(program, {});
    ASSERT_FALSE(result.has_value()) << program;
    EXPECT_FALSE(result.error().empty());
  }
  EXPECT_NE(run_program("/nonexistent/program", {}).error().find("No such file"),
            std::string::npos);
}

TEST(SpawnDetached, RunsInASessionOfItsOwnWithoutWaiting) {
  fs::path dir = fs::temp_directory_path() / ("spawn_detached_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path out = dir / "out";
  fs::path done = dir / "done";
  // sh takes the two paths as $0 and $1. It writes to the first and renames it to the second, so
  // the awaited file appears only when complete. Field 6 of the stat file is the session id, which
  // equals the process id in a process that leads its own session.
  ASSERT_TRUE(spawn_detached("/bin/sh", {"-c",
                                         "echo $$ $(cut -d' ' -f6 /proc/$$/stat) > \"$0\"; "
                                         "mv \"$0\" \"$1\"",
                                         out.string(), done.string()}));
  eventually([&] { return fs::exists(done); });
  std::ifstream file(done);
  std::string pid;
  std::string session;
  file >> pid >> session;
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(pid, session);
  fs::remove_all(dir);
  EXPECT_FALSE(spawn_detached("relative/program", {}).has_value());
}

}  // namespace
}  // namespace tarnwick_platform
